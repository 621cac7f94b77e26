/*
 * Reads site rows from the fetch_sites procedure and from WEBUI_SITES. FetchSites binds the first
 * sixteen columns of a reusable SiteRow, then for each fetched row reads columns 17 to 21
 * directly, builds a QXLSite with NULL-safe defaults, and hands it to a RowReceiver between Begin
 * and End. GetSiteMap uses a MakeSiteMap receiver that keys custom sites by name and the others by
 * database site ID. GetWebUISites returns the sites not marked deleted.
 */
#include "Shared/Database/Queries/SiteQueries.h"

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "http/SiteUrl.h"

namespace {

constexpr TextRange kFetchSitesSql = LiteralRange("{call fetch_sites(?)}");
constexpr TextRange kWebUISitesSql = LiteralRange("select ID, URL, Name, Version, Masthead from WEBUI_SITES where IsDeleted = 0");

constexpr std::uint32_t kTypeCustom = 3;
constexpr std::uint32_t kTypeNegative = 1;

// The bound columns 1 to 16 of a fetch_sites row. Every column has a NULL indicator, so a NULL
// reads as the field's default instead of failing the whole read.
struct SiteRow {
  std::int32_t siteId = 0;
  std::int32_t secondNumber = 0;
  std::int64_t number3 = 0;
  WideColumn<128> name;
  WideColumn<128> secondName;
  WideColumn<kServerSiteUrlCharacters> url;
  std::int32_t number7 = 0;
  std::int32_t version = 0;
  unsigned char flag9 = 0;
  unsigned char mode = 0;
  unsigned char flag11 = 0;
  WideColumn<255> text12;
  SQL_TIMESTAMP_STRUCT time13{};
  SQL_TIMESTAMP_STRUCT time14{};
  WideColumn<4> fourCharCode;
  std::int64_t number16 = 0;
  // One indicator per bound column, indexed by column number minus one.
  SQLLEN indicators[16] = {};

  void Bind(OdbcStatement& statement) {
    const auto bind = [&](SQLUSMALLINT column, SQLSMALLINT type, void* value, SQLLEN size) {
      statement.Check(SQLBindCol(statement.Handle(), column, type, value, size, &indicators[column - 1]));
    };
    bind(1, SQL_C_SLONG, &siteId, sizeof siteId);
    bind(2, SQL_C_SLONG, &secondNumber, sizeof secondNumber);
    bind(3, SQL_C_SBIGINT, &number3, sizeof number3);
    name.Bind(statement, 4);
    secondName.Bind(statement, 5);
    url.Bind(statement, 6);
    bind(7, SQL_C_SLONG, &number7, sizeof number7);
    bind(8, SQL_C_SLONG, &version, sizeof version);
    bind(9, SQL_C_UTINYINT, &flag9, sizeof flag9);
    bind(10, SQL_C_UTINYINT, &mode, sizeof mode);
    bind(11, SQL_C_UTINYINT, &flag11, sizeof flag11);
    text12.Bind(statement, 12);
    bind(13, SQL_C_TIMESTAMP, &time13, sizeof time13);
    bind(14, SQL_C_TIMESTAMP, &time14, sizeof time14);
    fourCharCode.Bind(statement, 15);
    bind(16, SQL_C_SBIGINT, &number16, sizeof number16);
  }
  // Returns nullValue when the column was NULL, so a caller can choose a default other than zero.
  template <class T>
  T Value(int column, T value, T nullValue = T()) const {
    return indicators[column - 1] == SQL_NULL_DATA ? nullValue : value;
  }
  std::int64_t Microseconds(int column, const SQL_TIMESTAMP_STRUCT& stamp) const {
    // A NULL timestamp reads as 0 microseconds.
    if (indicators[column - 1] == SQL_NULL_DATA) return 0;
    return DateTimeToMicroseconds(TimestampToDateTime(stamp));
  }
};

// Packs four ASCII characters big-endian: "ABCD" gives 0x41424344; any other length or a byte of
// 128 or more gives 0.
std::uint32_t FourCharCodeOf(TextRange text) {
  if (text.size() != 4) return 0;
  std::uint32_t code = 0;
  for (const char c : text.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128) return 0;
    code = (code << 8) | byte;
  }
  return code;
}

AutoUString<IANANamedTextEncoding> InDeploymentEncoding(TextRange utf8) {
  // A character that cannot be converted stops the conversion; the failing result itself is
  // thrown.
  ICUConverter converter(DeploymentTextEncoding().Name(), kInvalidCharacterStop, true);
  AutoUString<IANANamedTextEncoding> out;
  const CharacterSetResult result = converter.FromUtf8Named(utf8, out);
  if (!result.IsSuccess()) throw result;
  // Marks the output with the deployment encoding so it is not taken as UTF-8.
  out.SetEncoding(DeploymentTextEncoding());
  return out;
}

}  // namespace

void SitesDataCommon::MakeSiteMap::Receive(const QXLSite& row) {
  // Custom sites, which carry SiteID 0, have no usable database ID and are keyed by name; rows
  // with the same key replace earlier ones.
  const SiteKey key = row.Type == kTypeCustom ? SiteKey(CustomSiteName(row.Name.Range_()))
                                              : SiteKey(SiteKeys::DatabaseSiteID{row.SiteID});
  (*map_)[key] = row;
}

void FetchSites(DatabaseConnection& connection, RowReceiver<QXLSite>& receiver, std::uint8_t mode) {
  // Bound by address, so this local must stay alive until ExecDirect.
  SQLCHAR modeParameter = mode;
  SiteRow row;
  OdbcStatement statement(connection);
  statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_INPUT, SQL_C_UTINYINT, SQL_TINYINT, 0, 0,
                                   &modeParameter, 0, nullptr));
  row.Bind(statement);
  statement.ExecDirect(kFetchSitesSql);
  receiver.Begin();
  while (statement.Fetch()) {
    QXLSite site;
    site.SiteID = row.Value(1, row.siteId);
    // SiteID 0 gives the custom type, a negative SiteID the negative type, any other 0.
    site.Type = site.SiteID == 0 ? kTypeCustom : site.SiteID < 0 ? kTypeNegative : 0;
    site.SecondNumber = row.Value(2, row.secondNumber);
    // NULL gives -1 here; for a non-custom site the mask then keeps the low 32 bits, turning -1
    // into 4294967295.
    site.Number3 = row.Value(3, row.number3, std::int64_t{-1});
    if (site.Type != kTypeCustom) site.Number3 &= 0xFFFFFFFF;
    site.Name = row.name.Text();
    if (site.Type == kTypeCustom) {
      site.SecondName = site.Name;
      // A custom site's URL has its site name swapped for the name MakeCustomSiteName derives from
      // the row's name.
      site.URL = SiteUrl(row.url.Text().Range_()).ReplaceSiteName(MakeCustomSiteName(site.Name.Range_()).Range_());
    } else {
      site.SecondName = row.secondName.Text();
      site.URL = row.url.Text();
    }
    // Records whether the URL was longer than its bound buffer.
    site.URLCut = row.url.IsCut();
    site.Number7 = row.Value(7, row.number7);
    site.Version = row.Value(8, row.version);
    // A NULL in column 9 or column 10 defaults to 1, not 0.
    site.Flag9 = row.Value(9, row.flag9, static_cast<unsigned char>(1)) != 0;
    site.Search.Mode = row.Value(10, row.mode, static_cast<unsigned char>(1));
    site.Flag11 = row.Value(11, row.flag11) != 0;
    site.Text12 = row.text12.Text();
    site.Time13 = row.Microseconds(13, row.time13);
    site.Time14 = row.Microseconds(14, row.time14);
    site.FourCharCode15 = FourCharCodeOf(row.fourCharCode.Text().Range_());
    site.Number16 = row.Value(16, row.number16);
    // Columns 17 to 21 are not bound and are read for each row after all bound columns.
    site.Text17 = statement.GetText(17);
    site.Text18 = statement.GetText(18);
    site.EncodedText19 = InDeploymentEncoding(statement.GetText(19).Range_());
    site.EncodedText20 = InDeploymentEncoding(statement.GetText(20).Range_());
    site.Search.DefinitionXML = statement.GetBytes(21);
    // The search definition is parsed only when its XML is present.
    if (!site.Search.DefinitionXML.empty())
      site.Search.Definition = ReadSearchDefinition(site.Search.DefinitionXML.Range_());
    receiver.Receive(site);
  }
  receiver.End();
}

void GetSiteMap(DatabaseConnection& connection, SiteMap& map, std::uint8_t mode) {
  SitesDataCommon::MakeSiteMap receiver(map);
  FetchSites(connection, receiver, mode);
}

std::vector<WebUISiteRow> GetWebUISites(DatabaseConnection& connection) {
  std::int32_t id = 0;
  std::int32_t version = 0;
  SQLLEN idIndicator = 0;
  SQLLEN versionIndicator = 0;
  // Only columns 1 to 4 are bound; the masthead in column 5 is read per row.
  WideColumn<kServerSiteUrlCharacters> url;
  WideColumn<128> name;
  OdbcStatement statement(connection);
  statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_SLONG, &id, sizeof id, &idIndicator));
  url.Bind(statement, 2);
  name.Bind(statement, 3);
  statement.Check(SQLBindCol(statement.Handle(), 4, SQL_C_SLONG, &version, sizeof version, &versionIndicator));
  statement.ExecDirect(kWebUISitesSql);
  std::vector<WebUISiteRow> sites;
  while (statement.Fetch()) {
    WebUISiteRow site;
    // A NULL ID or version reads as 0.
    site.ID = idIndicator == SQL_NULL_DATA ? 0 : id;
    site.URL = url.Text();
    site.URLCut = url.IsCut();
    site.Name = name.Text();
    site.Version = versionIndicator == SQL_NULL_DATA ? 0 : version;
    site.Masthead = statement.GetText(5);
    sites.push_back(std::move(site));
  }
  return sites;
}
