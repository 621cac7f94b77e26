/*
 * Tests saving, loading and deleting Tovrel records and their file references in the TOVRELS and
 * TOVRELURLS tables of the fixture's SQLite database. Full builds a record with every field set,
 * and Bare builds one with nulls and empty texts. SaveInTransaction deletes a site's rows and then
 * saves the new ones inside one exclusive transaction, committed only after both steps. The tests
 * check the stored rows column by column, reload them, and show that a failure before commit
 * leaves both tables unchanged.
 */
#include "history/ContentStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "history/ContentFilter.h"
#include "history/TovrelRecord.h"

namespace {

using Strings = std::vector<std::string>;

Strings Texts(const TextList& list) {
  Strings texts;
  for (const AutoUString<UTF8>& text : list) texts.push_back(text.Str());
  return texts;
}

std::string Key(const TovrelFileRef& ref) { return TovrelFileKey(ref).Str(); }

class ContentStoreTest : public HistoryTest {
 protected:
  // The base SetUp runs first so that db_ is open before the table is created.
  void SetUp() override {
    HistoryTest::SetUp();
    CreateTovrelsTable(db_);
  }
  // The ID is above the largest signed 32-bit value. The time of 1614834367000000 microseconds is
  // stored as the whole seconds 1614834367.
  static TovrelRecord Full() {
    TovrelRecord record(4000000000u, LiteralRange("Fix \xC3\xA9"), CStringRange("Security"),
                        CStringRange("Microsoft, Apple"), CStringRange("MS21-001"), CStringRange("Critical"),
                        CStringRange("CVE-1 CVE-2"), DateTime(1614834367000000, TimeZoneOffset()));
    record.SetProduct(LiteralRange("Windows 10; Windows 11"));
    record.SetProductFamily(LiteralRange("Windows"));
    record.Corrupt = true;
    record.Files = {{AutoUString<UTF8>("aa"), AutoUString<UTF8>("1")}, {AutoUString<UTF8>("bb"), AutoUString<UTF8>("2")}};
    record.ManualFiles = {{AutoUString<UTF8>("cc"), AutoUString<UTF8>("3")}};
    return record;
  }
  // Title and Product are empty but not null. Every other optional field and the time are null.
  static TovrelRecord Bare(std::uint32_t id) {
    TovrelRecord record(id, TextRange(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        NullOr<DateTime>());
    record.SetProduct(TextRange());
    record.Superseded = true;
    return record;
  }
  // The delete runs first so the save replaces the site's rows instead of adding to them.
  void SaveInTransaction(const std::vector<TovrelRecord>& records, std::uint32_t siteId) {
    SQLiteTransaction transaction(db_, SQLiteTransaction::Exclusive);
    DeleteSiteTovrels(db_, siteId);
    SaveTovrels(db_, records, siteId);
    transaction.Commit();
  }
};

TEST_F(ContentStoreTest, RecordsRoundTripWithTheirFilesAndFilterValues) {
  // Saving site 3 leaves site 2's rows in place, because the delete only removes the given site's
  // rows.
  SaveInTransaction({Full(), Bare(5)}, 2);
  SaveInTransaction({Bare(6)}, 3);
  // Null optional fields stay SQL null. The empty Product is stored as empty text, and Source of a
  // bare record is null.
  EXPECT_EQ(Rows("select SiteId, TovrelId, Title, Category, ModifiedTime, typeof(ModifiedTime), Product, "
                 "typeof(Product), typeof(Source), Corrupt, Superseded from TOVRELS order by SiteId, TovrelId"),
            (Strings{"2|5||||null||text|null|0|1",
                     "2|4000000000|Fix \xC3\xA9|Security|1614834367|text|Windows 10; Windows 11|text|text|1|0",
                     "3|6||||null||text|null|0|1"}));
  // TOVRELURLS holds the ID as a signed 32-bit value: 4000000000 - 4294967296 = -294967296. Only
  // manual files get ManualDownload 1.
  EXPECT_EQ(Rows("select SiteId, TovrelId, Hash, Size, ManualDownload from TOVRELURLS order by Hash"),
            (Strings{"2|-294967296|aa|1|0", "2|-294967296|bb|2|0", "2|-294967296|cc|3|1"}));

  std::vector<TovrelRecord> loaded;
  FilterValues values;
  LoadTovrels(db_, 2, true, loaded, values);
  ASSERT_EQ(loaded.size(), 2u);
  // The load order is not fixed, so each record is picked by its ID.
  const TovrelRecord& full = loaded[0].TovrelId == 5 ? loaded[1] : loaded[0];
  const TovrelRecord& bare = loaded[0].TovrelId == 5 ? loaded[0] : loaded[1];
  EXPECT_EQ(full.TovrelId, 4000000000u);
  EXPECT_EQ(full.Title.Str(), "Fix \xC3\xA9");
  EXPECT_EQ(full.Source->Str(), "Microsoft, Apple");
  EXPECT_EQ(full.CveId->Str(), "CVE-1 CVE-2");
  EXPECT_EQ(full.ProductFamily->Str(), "Windows");
  ASSERT_FALSE(full.ModifiedTime.IsNull());
  EXPECT_EQ(DateTimeToMicroseconds(*full.ModifiedTime), 1614834367000000);
  EXPECT_TRUE(full.Corrupt);
  EXPECT_FALSE(full.Superseded);
  ASSERT_EQ(full.Files.size(), 2u);
  EXPECT_EQ(Key(full.Files[0]) + " " + Key(full.Files[1]), "1:aa 2:bb");
  ASSERT_EQ(full.ManualFiles.size(), 1u);
  EXPECT_EQ(Key(full.ManualFiles[0]), "3:cc");

  EXPECT_TRUE(bare.Title.IsEmpty());
  EXPECT_TRUE(bare.Category.IsNull());
  EXPECT_TRUE(bare.ModifiedTime.IsNull());
  ASSERT_FALSE(bare.Product.IsNull());
  EXPECT_TRUE(bare.Product->IsEmpty());
  EXPECT_TRUE(bare.Superseded);
  EXPECT_TRUE(bare.Files.empty());

  // The loaded fields are split into filter values. Source is cut at commas, CveId at blanks, and
  // Product at semicolons while keeping inner blanks.
  EXPECT_EQ(Texts(values.Sources), (Strings{"Microsoft", "Apple"}));
  EXPECT_EQ(Texts(values.CveIds), (Strings{"CVE-1", "CVE-2"}));
  EXPECT_EQ(Texts(values.Products), (Strings{"Windows 10", "Windows 11"}));
  EXPECT_EQ(Texts(values.ProductFamilies), (Strings{"Windows"}));
  EXPECT_EQ(Texts(values.Severities), (Strings{"Critical"}));

  // Deleting site 2 also removes its rows in TOVRELURLS, since site 3 had none and the count drops
  // to zero.
  DeleteSiteTovrels(db_, 2);
  EXPECT_EQ(Rows("select distinct SiteId from TOVRELS"), Strings{"3"});
  EXPECT_EQ(Rows("select count(*) from TOVRELURLS"), Strings{"0"});
  DeleteAllTovrels(db_);
  EXPECT_EQ(Rows("select count(*) from TOVRELS"), Strings{"0"});
}

// A missing table is reported on the console and leaves the list empty, with no exception.
TEST_F(ContentStoreTest, ADatabaseWithoutTheTableLoadsNothing) {
  Exec("drop table TOVRELS");
  std::vector<TovrelRecord> loaded;
  FilterValues values;
  LoadTovrels(db_, 1, false, loaded, values);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(console_.lines, Strings{"message:Tovrel table does not exist. Nothing to load."});
}

// The trigger aborts the 60th file-reference insert. Both tables then match their state before the
// save, so the earlier delete is undone as well.
TEST_F(ContentStoreTest, AnErrorInTheMiddleOfASaveLeavesTheFileAsItWas) {
  SaveInTransaction({Full()}, 2);
  const Strings before = Rows("select * from TOVRELS");
  const Strings beforeRefs = Rows("select * from TOVRELURLS order by Hash");
  std::vector<TovrelRecord> records;
  for (std::uint32_t id = 1; id <= 100; ++id) {
    TovrelRecord record = Bare(id);
    record.Files.push_back({AutoUString<UTF8>("ff"), AutoUString<UTF8>(std::to_string(id))});
    records.push_back(std::move(record));
  }
  Exec("create trigger refuse before insert on TOVRELURLS when new.Size = '60' begin select raise(abort, 'full'); end");
  EXPECT_THROW(SaveInTransaction(records, 2), SQLite::Error);
  EXPECT_EQ(Rows("select * from TOVRELS"), before);
  EXPECT_EQ(Rows("select * from TOVRELURLS order by Hash"), beforeRefs);
}

}  // namespace
