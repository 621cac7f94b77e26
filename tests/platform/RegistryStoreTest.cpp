#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "platform/RegistryStore.h"

namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "machine.reg";
    ::setenv("OSTREL_REGISTRY", machine_.c_str(), 1);
    ::setenv("OSTREL_USER_REGISTRY", (dir_ / "user/user.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }

  Registry::Key Create(const char* path) {
    Registry::Key key = nullptr;
    EXPECT_EQ(Registry::CreateKey(Registry::LocalMachine(), CStringRange(path), &key), Registry::kSuccess);
    return key;
  }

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

  Registry::ResetForTests();  // everything below comes from the file
  key = nullptr;
  ASSERT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("SOFTWARE\\morvex\\TEST KEY"), &key),
            Registry::kSuccess);
  for (const auto& v : kValues) {
    SCOPED_TRACE(v.name);
    std::uint32_t type = 0;
    EXPECT_EQ(Query(key, v.name, &type), v.data);
    EXPECT_EQ(type, v.type);
  }
  Registry::CloseKey(key);

  const std::string text = ReadWholeFile(machine_);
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
  std::uint32_t size = sizeof small;
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("V"), nullptr, small, &size), Registry::kMoreData);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("missing"), nullptr, nullptr, &size), Registry::kNotFound);
  Registry::CloseKey(key);
}

TEST_F(RegistryStoreTest, DeleteWhileEnumeratingAndStepBack) {
  Registry::Key parent = Create("Parent");
  for (const char* name : {"b", "A", "c", "D"}) Registry::CloseKey(Create((std::string("Parent\\") + name).c_str()));
  std::vector<std::string> seen;
  std::string name;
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
  EXPECT_EQ(info.subkeys, 2u);
  EXPECT_EQ(Registry::DeleteKey(Registry::LocalMachine(), LiteralRange("Parent")), Registry::kAccessDenied);
  Registry::CloseKey(parent);
}

TEST_F(RegistryStoreTest, ChangesByAnotherWriterAreSeenAndDamagedLinesSkipped) {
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
  EXPECT_EQ(Query(key, "good", &type), (std::vector<unsigned char>{7, 0, 0, 0}));
  EXPECT_EQ(Query(key, "wrapped", &type), (std::vector<unsigned char>{1, 2, 3}));
  std::uint32_t size = 0;
  EXPECT_EQ(Registry::QueryValue(key, LiteralRange("bad"), nullptr, nullptr, &size), Registry::kNotFound);
  Registry::CloseKey(key);
  EXPECT_EQ(Registry::OpenKey(Registry::LocalMachine(), LiteralRange("Elsewhere"), &key), Registry::kNotFound);
}

TEST_F(RegistryStoreTest, FailedWriteKeepsOldFileAndState) {
  Registry::Key key = Create("Software\\Y");
  const unsigned char one[] = {1, 0, 0, 0};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("v"), Registry::kDword, one, 4), Registry::kSuccess);
  const std::string before = ReadWholeFile(machine_);
  // A folder where the file should be: the rename fails, the old content must stay.
  ::setenv("OSTREL_REGISTRY", (dir_ / "blocked").c_str(), 1);
  std::filesystem::create_directories(dir_ / "blocked/inner");
  Registry::ResetForTests();
  Registry::Key blocked = nullptr;
  EXPECT_NE(Registry::CreateKey(Registry::LocalMachine(), LiteralRange("Z"), &blocked), Registry::kSuccess);
  ::setenv("OSTREL_REGISTRY", machine_.c_str(), 1);
  EXPECT_EQ(ReadWholeFile(machine_), before);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    EXPECT_EQ(entry.path().filename().string().find(".registry."), std::string::npos) << "temporary file left";
  Registry::CloseKey(key);
}

TEST_F(RegistryStoreTest, UserHiveCreatesItsFolder) {
  Registry::Key key = nullptr;
  ASSERT_EQ(Registry::CreateKey(Registry::CurrentUser(), LiteralRange("Software\\Morvex\\Minidumps"), &key),
            Registry::kSuccess);
  const unsigned char idx[] = {3, 0, 0, 0};
  ASSERT_EQ(Registry::SetValue(key, LiteralRange("Index"), Registry::kDword, idx, 4), Registry::kSuccess);
  ASSERT_EQ(Registry::FlushKey(key), Registry::kSuccess);
  Registry::CloseKey(key);
  EXPECT_NE(ReadWholeFile(dir_ / "user/user.reg").find("[HKEY_CURRENT_USER\\Software\\Morvex\\Minidumps]"),
            std::string::npos);
}

}  // namespace
