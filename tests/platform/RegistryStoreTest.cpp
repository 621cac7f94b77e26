/*
 * Tests the registry emulation that keeps each hive in a text file in the format of exported
 * registry files. A call reads the file into cached keys; ResetForTests drops that cache so the
 * next call reads the file again, which is how these tests separate what is in memory from what
 * was written. Each change rewrites the whole file, keeping lines it could not read, and a failed
 * rewrite leaves both the file and the cache as they were. Files that are unreadable, not regular,
 * lack the header or exceed 64 MiB are refused rather than treated as empty. The fixture puts the
 * user hive in a folder that does not exist yet.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "platform/RegistryAccess.h"
#include "platform/RegistryStore.h"
#include "platform/SysCalls.h"

namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine hive path is kept so tests can read and write the file directly.
    machine_ = dir_ / "machine.reg";
    ::setenv("OSTREL_REGISTRY", machine_.c_str(), 1);
    ::setenv("OSTREL_USER_REGISTRY", (dir_ / "user/user.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }

  // EXPECT rather than ASSERT lets this helper return a key; on failure the test continues with a
  // null key.
  Registry::Key Create(const char* path) {
    Registry::Key key = nullptr;
    EXPECT_EQ(Registry::CreateKey(Registry::LocalMachine(), CStringRange(path), &key), Registry::kSuccess);
    return key;
  }

  // Asks first with no buffer to learn the size, then reads into a buffer of exactly that size.
  std::vector<unsigned char> Query(Registry::Key key, const char* name, std::uint32_t* type) {
    std::uint32_t size = 0;
    EXPECT_EQ(Registry::QueryValue(key, CStringRange(name), type, nullptr, &size), Registry::kSuccess);
    std::vector<unsigned char> data(size);
    EXPECT_EQ(Registry::QueryValue(key, CStringRange(name), type, data.data(), &size), Registry::kSuccess);
    return data;
  }

  TempDir dir_;
  std::string machine_;
};

// Sets a warning sink for the scope of a test.
class WarningSinkGuard {
 public:
  // Keeps the sink that was set before and puts it back on destruction; copying is removed so it
  // is restored only once.
  explicit WarningSinkGuard(Registry::WarningSink sink) : previous_(Registry::SetWarningSink(sink)) {}
  WarningSinkGuard(const WarningSinkGuard&) = delete;
  WarningSinkGuard& operator=(const WarningSinkGuard&) = delete;
  ~WarningSinkGuard() { Registry::SetWarningSink(previous_); }

 private:
  Registry::WarningSink previous_;
};

// With no hive file at all, the hive behaves as empty: no key is found and the root has no
// subkeys.
TEST_F(RegistryStoreTest, MissingFileIsAnEmptyHive) {
  Registry::Key key = nullptr;
  EXPECT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Software\\Morvex"), &key), Registry::kNotFound);
  std::string name;
  EXPECT_EQ(Registry::EnumSubkey(Registry::LocalMachine(), 0, &name), Registry::kNoMoreItems);
}

TEST_F(RegistryStoreTest, EveryValueTypeAndSizeSurvivesTheFile) {
  const struct {
    const char* name;
    std::uint32_t type;
    std::vector<unsigned char> data;
  } kValues[] = {
      {"text", Registry::kString, {'h', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},  // "hé😀" + NUL
      {"empty text", Registry::kString, {0, 0}},
      {"no terminator", Registry::kString, {'a', 0}},
      {"embedded nul", Registry::kString, {'a', 0, 0, 0, 'b', 0, 0, 0}},
      {"line break", Registry::kString, {'a', 0, '\n', 0, 0, 0}},
      {"zero bytes", Registry::kString, {}},
      {"count", Registry::kDword, {0x0a, 0, 0, 0}},
      {"short dword", Registry::kDword, {1, 2}},
      {"blob", Registry::kBinary, {0, 255, 16}},
      {"expand", Registry::kExpandString, {'%', 0, 0, 0}},
      {"multi", Registry::kMultiString, {'a', 0, 0, 0, 0, 0}},
      {"big", Registry::kQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"", Registry::kString, {'d', 0, 0, 0}},
      {"quote\"and\\slash", Registry::kString, {'"', 0, '\\', 0, 0, 0}},
  };
  Registry::Key key = Create("Software\\Morvex\\Test Key");
  for (const auto& v : kValues)
    ASSERT_EQ(Registry::SetValue(key, CStringRange(v.name), v.type, v.data.data(), static_cast<std::uint32_t>(v.data.size())),
              Registry::kSuccess);
  Registry::CloseKey(key);

  // With the cache dropped, everything queried below had to be read back from the file.
  Registry::ResetForTests();  // everything below comes from the file
  key = nullptr;
  // Opening with other letter case finds the same key, so key names are matched without regard to
  // case.
  ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("SOFTWARE\\morvex\\TEST KEY"), &key),
            Registry::kSuccess);
  for (const auto& v : kValues) {
    SCOPED_TRACE(v.name);
    std::uint32_t type = 0;
    // Each value returns its exact bytes and type, even the ones a reader would refuse, such as
    // the two-byte DWORD.
    EXPECT_EQ(Query(key, v.name, &type), v.data);
    EXPECT_EQ(type, v.type);
  }
  Registry::CloseKey(key);

  const std::string text = ReadWholeFile(machine_);
  // The file starts with its header and uses CRLF; a DWORD is lower-case hex of eight digits, a
  // string is UTF-8 between quotes with '"' and '\' escaped, a quadword is hex(b) bytes and the
  // unnamed value is written as '@'.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Morvex\\Test Key]\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"count\"=dword:0000000a\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"text\"=\"h\xC3\xA9\xF0\x9F\x98\x80\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"quote\\\"and\\\\slash\"=\"\\\"\\\\\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"big\"=hex(b):01,02,03,04,05,06,07,08\r\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"d\"\r\n"), std::string::npos);
}

TEST_F(RegistryStoreTest, QueryBufferTooSmallGivesMoreData) {
  Registry::Key key = Create("K");
  const unsigned char data[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("v"), Registry::kBinary, data, 5), Registry::kSuccess);
  unsigned char small[4];
  // A four-byte buffer for a five-byte value returns the more-data result and sets size to the
  // five bytes needed.
  std::uint32_t size = sizeof small;
  // The value is found as "V" though stored as "v".
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("V"), nullptr, small, &size), Registry::kMoreData);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("missing"), nullptr, nullptr, &size), Registry::kNotFound);
  Registry::CloseKey(key);
}

TEST_F(RegistryStoreTest, DeleteWhileEnumeratingAndStepBack) {
  Registry::Key parent = Create("Parent");
  // Subkeys are created out of order and in mixed case; enumeration lists them sorted without
  // regard to case: A, b, c, D.
  for (const char* name : {"b", "A", "c", "D"}) Registry::CloseKey(Create((std::string("Parent\\") + name).c_str()));
  std::vector<std::string> seen;
  std::string name;
  // Each index is asked again after a delete, because removing a subkey moves the next one down
  // into its place.
  for (std::uint32_t i = 0; Registry::EnumSubkey(parent, i, &name) == Registry::kSuccess; ++i) {
    seen.push_back(name);
    if (name == "b" || name == "c") {
      ASSERT_EQ(Registry::DeleteKey(parent, ViewRange(name)), Registry::kSuccess);
      --i;  // the next key moved into this index
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "b", "c", "D"}));
  Registry::KeyInfo info;
  ASSERT_EQ(Registry::QueryInfo(parent, &info), Registry::kSuccess);
  // Only A and D remain after the two deletes.
  EXPECT_EQ(info.subkeys, 2u);
  // Parent, still holding A and D and still open here, cannot be deleted.
  EXPECT_EQ(Registry::DeleteKey(Registry::LocalMachine(), LiteralRange("Parent")), Registry::kAccessDenied);
  Registry::CloseKey(parent);
}

TEST_F(RegistryStoreTest, ChangesByAnotherWriterAreSeenAndDamagedLinesKept) {
  // Creating the key first writes the file and fills the cache, so the open below must notice that
  // the file was replaced behind it.
  Registry::Key key = Create("Software\\X");
  Registry::CloseKey(key);
  WriteWholeFile(machine_,
                 "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\Software\\X]\r\n"
                 "\"good\"=dword:00000007\r\n"
                 "\"bad\"=dword:zz\r\n"
                 "garbage line\r\n"
                 "\"wrapped\"=hex:01,02,\\\r\n"
                 "  03\r\n"
                 "[HKEY_CURRENT_USER\\Elsewhere]\r\n"
                 "\"stray\"=\"x\"\r\n");
  ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Software\\X"), &key), Registry::kSuccess);
  std::uint32_t type = 0;
  // The DWORD is read, and the hex value wrapped over two lines by a trailing backslash is joined
  // into three bytes.
  EXPECT_EQ(Query(key, "good", &type), (std::vector<unsigned char>{7, 0, 0, 0}));
  EXPECT_EQ(Query(key, "wrapped", &type), (std::vector<unsigned char>{1, 2, 3}));
  std::uint32_t size = 0;
  // The DWORD with non-hex digits is taken for missing.
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("bad"), nullptr, nullptr, &size), Registry::kNotFound);
  // A change rewrites the file and keeps every line it could not read, each in its place.
  const unsigned char two[] = {2, 0, 0, 0};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("added"), Registry::kDword, two, 4), Registry::kSuccess);
  Registry::CloseKey(key);
  // A user-hive section inside the machine file is not part of the machine hive.
  EXPECT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Elsewhere"), &key), Registry::kNotFound);
  // The rewrite keeps the foreign section first, writes the parent key as an empty section, then
  // the readable values in order, the new value, and last the unread lines as they were.
  EXPECT_EQ(ReadWholeFile(machine_),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER\\Elsewhere]\r\n"
            "\"stray\"=\"x\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\X]\r\n"
            "\"good\"=dword:00000007\r\n"
            "\"wrapped\"=hex:01,02,03\r\n"
            "\"added\"=dword:00000002\r\n"
            "\"bad\"=dword:zz\r\n"
            "garbage line\r\n\r\n");
}

// The sink is a plain function, so the warnings it collects live in this global, cleared before
// each case.
std::vector<std::string> registryWarnings;
void CollectRegistryWarning(TextRange line) { registryWarnings.push_back(line.Str()); }

// A DWORD written by hand: one to eight hex digits, the keyword in any letter case. What still cannot
// be read, or holds a text where the number belongs, is taken for missing (its reader uses the
// default) with one warning line that names it; a change of another value keeps the line as it was.
TEST_F(RegistryStoreTest, DwordSpellings) {
  // Each row is the text after the '=' of one DWORD line, with the number it must read as, or none
  // when the line is refused.
  const struct {
    const char* data;
    std::optional<std::uint32_t> value;  // none: the line cannot be read
    bool text = false;                    // read, but as a text
  } kCases[] = {
      {"dword:0000000a", 10u},
      {"dword:0", 0u},
      {"dword:1", 1u},
      {"dword:ffffff", 0xffffffu},
      {"DWORD:00FFFFFF", 0xffffffu},
      {"Dword:A", 10u},
      {"dword:FFFFFFFF", 0xffffffffu},
      {"dword:", std::nullopt},
      {"dword:123456789", std::nullopt},
      {"dword:-1", std::nullopt},
      {"dword: 1", std::nullopt},
      {"dword:1g", std::nullopt},
      {"dword:0x1", std::nullopt},
      {"qword:1", std::nullopt},
      {"\"16777215\"", std::nullopt, true},
  };
  const WarningSinkGuard sink(&CollectRegistryWarning);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    registryWarnings.clear();
    // Dropping the cache makes each case read its own freshly written file.
    Registry::ResetForTests();
    const std::string line = std::string("\"FreeSpaceReserveMB\"=") + c.data;
    WriteWholeFile(machine_, "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\Limits]\r\n" +
                                 line + "\r\n");
    Registry::Key key = nullptr;
    ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Software\\Morvex\\OstrelTool\\Limits"), &key),
              Registry::kSuccess);
    // The value is asked for twice to prove the warning below is given once, not on every read.
    for (int ask = 0; ask < 2; ++ask) {
      std::uint32_t value = 0;
      // The lowercase name still finds the value written in mixed case.
      const bool read = ReadRegDword(HiveLocalMachine(), LiteralRange("Software\\Morvex\\OstrelTool\\Limits"),
                                     LiteralRange("freespacereservemb"), value);
      EXPECT_EQ(read, c.value.has_value());
      if (c.value) {
        EXPECT_EQ(value, *c.value);
      }
    }
    if (c.value) {
      EXPECT_TRUE(registryWarnings.empty());
    } else {
      // Once, however often it is asked for.
      EXPECT_EQ(registryWarnings,
                std::vector<std::string>{
                    "Warning: The value \"freespacereservemb\" under [HKEY_LOCAL_MACHINE\\Software\\Morvex\\"
                    "OstrelTool\\Limits] in " + machine_ +
                    (c.text ? " is not a number; the default is used. A number is written as dword: followed by one to "
                              "eight hex digits, without quotes."
                            : " cannot be read; the default is used. A number is written as dword: followed by one to "
                              "eight hex digits, a text in double quotes.")});
    }
    const unsigned char one[] = {1, 0, 0, 0};
    // Changing another value makes the whole file be written again.
    ASSERT_EQ(Registry::SetValue(key, LiteralRange("Other"), Registry::kDword, one, 4), Registry::kSuccess);
    Registry::CloseKey(key);
    const std::string rewritten = ReadWholeFile(machine_);
    EXPECT_NE(rewritten.find("\"Other\"=dword:00000001\r\n"), std::string::npos) << rewritten;
    if (c.value) {
      char expected[64];
      // A readable DWORD is written back in the plain form, so "DWORD:00FFFFFF" comes out as
      // dword:00ffffff.
      std::snprintf(expected, sizeof expected, "\"FreeSpaceReserveMB\"=dword:%08x\r\n", *c.value);
      EXPECT_NE(rewritten.find(expected), std::string::npos) << rewritten;
    } else {
      // A refused line is written back exactly as it was read.
      EXPECT_NE(rewritten.find(line + "\r\n"), std::string::npos) << rewritten;
    }
  }
}

// An unreadable line of the key's default value is that value's alone: a named value the key does
// not hold is simply missing.
TEST_F(RegistryStoreTest, AnUnreadableDefaultValueWarnsForItselfAlone) {
  const WarningSinkGuard sink(&CollectRegistryWarning);
  registryWarnings.clear();
  WriteWholeFile(machine_, "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\Limits]\r\n@=dword:xyz\r\n");
  Registry::Key key = nullptr;
  ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Software\\Morvex\\OstrelTool\\Limits"), &key),
            Registry::kSuccess);
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  // Asking for a named value the key lacks gives not-found and no warning, though the key holds an
  // unreadable line.
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("FreeSpaceReserveMB"), nullptr, &value, &size), Registry::kNotFound);
  EXPECT_TRUE(registryWarnings.empty());
  // Asking for the unnamed value itself gives not-found and the one warning.
  EXPECT_EQ(Registry::QueryValue(key, TextRange(), nullptr, &value, &size), Registry::kNotFound);
  ASSERT_EQ(registryWarnings.size(), 1u);
  EXPECT_NE(registryWarnings[0].find(" cannot be read; the default is used."), std::string::npos)
      << registryWarnings[0];
  Registry::CloseKey(key);
}

// A hive file that exists but cannot be read whole is an error, never an empty hive: a change fails
// and the file keeps every setting.
TEST_F(RegistryStoreTest, UnreadableFileIsNeverOverwritten) {
  Registry::Key key = Create("Software\\Kept");
  const unsigned char one[] = {1, 0, 0, 0};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("v"), Registry::kDword, one, 4), Registry::kSuccess);
  const std::string before = ReadWholeFile(machine_);
  const struct {
    const char* call;
    int err;
    int nth;
    long expected;
  } kFaults[] = {
      {"stat", EACCES, 2, Registry::kAccessDenied},  // the first stat is the folder's
      {"open", EACCES, 2, Registry::kAccessDenied},  // the first open is the lock file's
      {"open", EIO, 2, 30},
      {"fstat", EIO, 1, 30},
      {"pread", EIO, 1, 30},
      {"pread", EIO, 2, 30},  // cut short after the first piece
  };
  // Padding with comment lines to beyond 70000 bytes makes the read take more than one pread, so
  // the second-pread fault hits mid-file.
  std::string big = before;
  while (big.size() < 70000) big += "; a long comment to make the file span more than one read\r\n";
  WriteWholeFile(machine_, big);
  for (const auto& c : kFaults) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    // Each case drops the cache so the change must read the file, which is where the fault
    // strikes.
    Registry::ResetForTests();
    {
      ScopedSyscallFault fault(c.call, c.nth, c.err);
      const unsigned char two[] = {2, 0, 0, 0};
      EXPECT_EQ(Registry::SetValue(key, LiteralRange("v"), Registry::kDword, two, 4), c.expected);
    }
    // Whatever the failing step, the padded file is unchanged.
    EXPECT_TRUE(ReadWholeFile(machine_) == big) << "the file was changed";
  }
  Registry::CloseKey(key);
  // Things that are not a regular file where the hive should be: no read hangs or runs out of
  // memory, and nothing is written in their place.
  const std::string fifo = dir_ / "fifo.reg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ / "folder.reg";
  std::filesystem::create_directory(folder);
  const std::string zero = dir_ / "zero.reg";
  // A pipe, a folder and a link to an endless device each stand where the hive file belongs.
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const std::string& path : {fifo, folder, zero}) {
    SCOPED_TRACE(path);
    ::setenv("OSTREL_REGISTRY", path.c_str(), 1);
    Registry::ResetForTests();
    Registry::Key created = nullptr;
    // Opening an existing key and creating a new one are both refused with the same code for each
    // of the three.
    EXPECT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Software"), &created), 13);
    EXPECT_EQ(Registry::CreateKey(Registry::LocalMachine(), LiteralRange("Software\\New"), &created), 13);
  }
  struct stat st;
  // The pipe is still a pipe, the link still a link, and nothing was written into the folder.
  EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_symlink(zero));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // Larger than any settings file: refused without reading it.
  ::setenv("OSTREL_REGISTRY", machine_.c_str(), 1);
  // One byte over 64 MiB: the change is refused with its own code and the file keeps its size.
  std::filesystem::resize_file(machine_, (64u << 20) + 1);
  Registry::ResetForTests();
  Registry::Key created = nullptr;
  EXPECT_EQ(Registry::CreateKey(Registry::LocalMachine(), LiteralRange("Software\\New"), &created), 223);
  EXPECT_EQ(std::filesystem::file_size(machine_), (64u << 20) + 1);
}

// Why a settings file cannot serve the roads that need it: named for a file that cannot be opened or
// read (an access the system refuses, a read error), that is not a regular file or that lacks its
// header line; nothing for a missing file or one that begins with its header.
TEST_F(RegistryStoreTest, WhyASettingsFileCannotServe) {
  const std::string header = "Windows Registry Editor Version 5.00";
  // The problem text for files whose first line is not exactly the header.
  const std::string noHeader = "does not begin with the line \"" + header + "\"";
  const struct {
    const char* what;
    // Each row gives the file content, or none for no file, an optional call to fail, and the
    // problem text expected, empty for a file that can serve.
    std::optional<std::string> text;  // none: no file
    const char* call;                 // a call made to fail with err, or null
    int err;
    std::string problem;
  } kCases[] = {
      {"missing", std::nullopt, nullptr, 0, ""},
      {"a written hive", header + "\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n", nullptr, 0, ""},
      {"the header alone, LF", header + "\n", nullptr, 0, ""},
      {"the header without a line end", header, nullptr, 0, ""},
      {"no header", "[HKEY_LOCAL_MACHINE\\Software]\r\n\"v\"=dword:1\r\n", nullptr, 0, noHeader},
      {"empty", "", nullptr, 0, noHeader},
      {"a longer first line", header + "0\r\n", nullptr, 0, noHeader},
      {"no access", header + "\r\n", "open", EACCES, "cannot be read (Permission denied)"},
      {"a read error", header + "\r\n", "pread", EIO, "cannot be read (Input/output error)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine_);
    if (c.text) WriteWholeFile(machine_, *c.text);
    // The fault is held in an optional so only rows naming a call set one; it ends with the loop
    // body.
    std::optional<ScopedSyscallFault> fault;
    if (c.call) fault.emplace(c.call, 1, c.err);
    EXPECT_EQ(Registry::HiveFileProblem(Registry::LocalMachine()), c.problem);
  }
  std::filesystem::remove(machine_);
  ASSERT_EQ(::mkfifo(machine_.c_str(), 0600), 0);
  EXPECT_EQ(Registry::HiveFileProblem(Registry::LocalMachine()), "is not a regular file");
  // A file larger than any hive read: every setting of it would fail.
  std::filesystem::remove(machine_);
  WriteWholeFile(machine_, header + "\r\n");
  // Exactly 64 MiB (67108864 bytes) is still accepted; one byte more is refused.
  std::filesystem::resize_file(machine_, 64u << 20);
  EXPECT_EQ(Registry::HiveFileProblem(Registry::LocalMachine()), "");
  std::filesystem::resize_file(machine_, (64u << 20) + 1);
  EXPECT_EQ(Registry::HiveFileProblem(Registry::LocalMachine()), "is larger than the 64 MiB the tool reads");
}

// Many keys and values in one file: read in one pass, found whatever their letter case, listed in
// name order.
TEST_F(RegistryStoreTest, LargeFileReadsIntoOrderedKeys) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  const int kKeys = 20000;
  // Keys are written in descending order, odd numbers as Key<i> and even ones as KEY<i>, each with
  // v set to i % 10.
  for (int i = kKeys - 1; i >= 0; --i) {
    const std::string name = "Key" + std::to_string(i);
    text += "[HKEY_LOCAL_MACHINE\\Many\\" + (i % 2 ? name : "KEY" + std::to_string(i)) + "]\r\n";
    text += "\"v\"=dword:0000000" + std::to_string(i % 10) + "\r\n\r\n";
  }
  // A second section for key 7 in other letter case, adding the value w.
  text += "[HKEY_LOCAL_MACHINE\\many\\key7]\r\n\"w\"=\"x\"\r\n";  // the same key again, other case
  WriteWholeFile(machine_, text);
  Registry::Key many = nullptr;
  ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("MANY"), &many), Registry::kSuccess);
  Registry::KeyInfo info;
  ASSERT_EQ(Registry::QueryInfo(many, &info), Registry::kSuccess);
  // The count stays 20000, so the repeated section merged into the existing key instead of adding
  // one.
  EXPECT_EQ(info.subkeys, static_cast<std::uint32_t>(kKeys));
  std::vector<std::string> names;
  std::string name;
  for (std::uint32_t i = 0; Registry::EnumSubkey(many, i, &name) == Registry::kSuccess; ++i) names.push_back(name);
  // Enumeration yields names sorted without regard to case, whatever order the file had.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return CompareIgnoreCaseAscii(ViewRange(a), ViewRange(b)) < 0;
  }));
  Registry::Key seven = nullptr;
  // The merged key holds the value v from its first section and w from its second.
  ASSERT_EQ(Registry::OpenKey(many, LiteralRange("kEy7"), &seven), Registry::kSuccess);
  std::uint32_t type = 0;
  EXPECT_EQ(Query(seven, "v", &type), (std::vector<unsigned char>{7, 0, 0, 0}));
  EXPECT_EQ(Query(seven, "W", &type), (std::vector<unsigned char>{'x', 0, 0, 0}));
  Registry::CloseKey(seven);
  Registry::CloseKey(many);
}

// Every failing step of a change leaves the old file, the cached state and no temporary file.
TEST_F(RegistryStoreTest, FailedWriteKeepsOldFileAndState) {
  Registry::Key key = Create("Software\\Y");
  const unsigned char one[] = {1, 0, 0, 0};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("v"), Registry::kDword, one, 4), Registry::kSuccess);
  const std::string before = ReadWholeFile(machine_);
  const struct {
    const char* call;
    int err;
    int nth;
    long expected;
  } kFaults[] = {
      {"open", EACCES, 1, Registry::kAccessDenied},  // the lock file
      {"flock", ENOLCK, 1, Registry::kLockFailed},
      {"mkstemps", ENOSPC, 1, 112},
      {"pwrite", ENOSPC, 1, 112},
      {"pwrite", EDQUOT, 1, 112},
      {"fsync", EIO, 1, Registry::kAccessDenied},
      {"close", EIO, 2, Registry::kAccessDenied},  // the first close is the read file's
      {"rename", EXDEV, 1, Registry::kAccessDenied},
  };
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.call);
    {
      ScopedSyscallFault fault(c.call, c.nth, c.err);
      const unsigned char two[] = {2, 0, 0, 0};
      EXPECT_EQ(Registry::SetValue(key, LiteralRange("v"), Registry::kDword, two, 4), c.expected);
    }
    // After each failing step the file holds what it held before the change.
    EXPECT_EQ(ReadWholeFile(machine_), before);
    std::uint32_t type = 0;
    // The cached value is still the old one, so a failed write leaves no change in memory either.
    EXPECT_EQ(Query(key, "v", &type), (std::vector<unsigned char>{1, 0, 0, 0}));
    // No file with ".registry." in its name is left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
      EXPECT_EQ(entry.path().filename().string().find(".registry."), std::string::npos) << "temporary file left";
  }
  Registry::CloseKey(key);
}

// The user hive lives in a folder that does not exist yet; writing to it must create that folder.
TEST_F(RegistryStoreTest, UserHiveCreatesItsFolder) {
  Registry::Key key = nullptr;
  ASSERT_EQ(Registry::CreateKey(Registry::CurrentUser(), LiteralRange("Software\\Morvex\\Minidumps"), &key),
            Registry::kSuccess);
  const unsigned char idx[] = {3, 0, 0, 0};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("Index"), Registry::kDword, idx, 4), Registry::kSuccess);
  // The flush makes the change reach the file before it is read below.
  ASSERT_EQ(Registry::FlushKey(key), Registry::kSuccess);
  Registry::CloseKey(key);
  EXPECT_NE(ReadWholeFile(dir_ / "user/user.reg").find("[HKEY_CURRENT_USER\\Software\\Morvex\\Minidumps]"),
            std::string::npos);
}

}  // namespace
