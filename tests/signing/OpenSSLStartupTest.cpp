/*
 * Tests the OpenSSL start-up code: rewriting the [fips_sect] section of a FIPS module
 * configuration for a mode, updating the file only when its text changes, the error texts, where
 * the module folder is looked for, the TLS cipher list, and whole start-up runs. ScopedEnvironment
 * sets QXL_LIBPATH so that FipsModuleFolder, and through it InitializeOpenSSL, look inside a
 * temporary folder. Start-up runs inside EXPECT_EXIT child processes because it happens once per
 * process. Each run lambda returns a distinct code for each check it fails and 0 when all pass.
 */
#include "signing/OpenSSLStartup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "signing/OpenSSLError.h"
#include "platform/SysCalls.h"
#include "support/TempDir.h"

namespace {

// Sets an environment entry for one scope and restores the one before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // The value is copied into old_ because the pointer getenv returns may not stay valid after
    // setenv; hadOld_ tells an empty old value from no entry at all.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value, 1);
  }
  // Restores the earlier value, or removes the entry if there was none, so later tests see the
  // environment unchanged.
  ~ScopedEnvironment() {
    if (hadOld_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; every caller here
  // passes a literal.
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// The running program's folder, read from the /proc/self/exe link, which only Linux provides.
std::string ProgramFolderText() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// A small [fips_sect] section that serves as the input of several rewrite cases and as the module
// configuration of the start-up runs.
const char kSectionOfExample[] =
    "[fips_sect]\n"
    "activate = 1\n"
    "conditional-errors = 0\n"
    "tls1-prf-ems-check = 1\n";

}  // namespace

TEST(FipsConfigTest, RewriteSetsTheSwitchesOfTheFipsSectionOnly) {
  // Each case gives a mode, an input text and the exact rewritten text, which also keeps the
  // layout of every line, including the blank after "=" and indentation.
  const struct {
    const char* name;
    int mode;
    const char* in;
    const char* out;
  } kCases[] = {
      {"mode 0 turns a required switch on and a mode-2 switch off", 0, kSectionOfExample,
       "[fips_sect]\nactivate = 1\nconditional-errors = 1\ntls1-prf-ems-check = 0\n"},
      {"mode 2 keeps the mode-2 switches on", 2, kSectionOfExample,
       "[fips_sect]\nactivate = 1\nconditional-errors = 1\ntls1-prf-ems-check = 1\n"},
      {"a value without blank gains one", 2, "[fips_sect]\nactivate=1\n", "[fips_sect]\nactivate= 1\n"},
      {"module-mac is never touched", 0, "[fips_sect]\nmodule-mac = 1\n", "[fips_sect]\nmodule-mac = 1\n"},
      {"install-mac only where a lone 0/1 value matches", 0,
       "[fips_sect]\ninstall-mac = 0A:1B\ninstall-mac = 1:22\n",
       "[fips_sect]\ninstall-mac = 0A:1B\ninstall-mac = 0:22\n"},
      {"other sections and lines after the next header stay", 0,
       "[other]\nactivate = 0\n[fips_sect]\nsecurity-checks = 0\n[next]\nactivate = 0\nsecurity-checks = 0\n",
       "[other]\nactivate = 0\n[fips_sect]\nsecurity-checks = 1\n[next]\nactivate = 0\nsecurity-checks = 0\n"},
      {"unknown keys become 0, other values stay", 2, "[fips_sect]\nself-test-onload = 1\ninstall-status = x\n",
       "[fips_sect]\nself-test-onload = 0\ninstall-status = x\n"},
      {"a missing final line end is added", 2, "[fips_sect]\nactivate = 1", "[fips_sect]\nactivate = 1\n"},
      {"an indented key is still its key", 2, "[fips_sect]\n  activate = 0\n", "[fips_sect]\n  activate = 1\n"},
      {"a header with blanks does not open the section", 0, "[ fips_sect ]\nactivate = 0\n",
       "[ fips_sect ]\nactivate = 0\n"},
      {"empty text", 0, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // FipsKeySetFor(mode) chooses the switches; RewriteFipsSection applies them to the text and
    // returns the result.
    EXPECT_EQ(RewriteFipsSection(c.in, FipsKeySetFor(c.mode)), c.out);
  }
}

TEST(FipsConfigTest, FileIsRewrittenOnlyWhenItsSwitchesChange) {
  TempDir folder;
  const std::string path = folder / "fipsmodule.cnf";
  // CRLF line ends and a missing final newline, so the first check must rewrite even though the
  // switch values already suit mode 2.
  WriteWholeFile(path, std::string("[fips_sect]\r\nactivate = 1\r\nmodule-mac = AB:CD\r\n") + "tls1-prf-ems-check = 1");

  // The result tells whether the file was rewritten: the first call normalizes line ends, and the
  // second finds nothing to change.
  EXPECT_TRUE(CheckFipsConfigFile(path, 2));
  EXPECT_EQ(ReadWholeFile(path), "[fips_sect]\nactivate = 1\nmodule-mac = AB:CD\ntls1-prf-ems-check = 1\n");
  EXPECT_FALSE(CheckFipsConfigFile(path, 2));

  EXPECT_TRUE(CheckFipsConfigFile(path, 0));
  EXPECT_EQ(ReadWholeFile(path), "[fips_sect]\nactivate = 1\nmodule-mac = AB:CD\ntls1-prf-ems-check = 0\n");
  // The folder must hold only the configuration, so a rewrite leaves no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1)
      << "no temporary file is left beside it";
}

// Each fault makes one system call fail with the given errno; the old file must survive byte for
// byte and no temporary file may remain.
TEST(FipsConfigTest, FailedRewriteKeepsTheOldFileWhole) {
  TempDir folder;
  const std::string path = folder / "fipsmodule.cnf";
  const std::string old = "[fips_sect]\nactivate = 0\n";
  const struct {
    const char* call;
    int err;
    const char* message;
  } kFaults[] = {
      {"mkstemps", EACCES, "Failed to open FIPS config file for writing: "},
      {"pwrite", ENOSPC, "Failed to write FIPS config file: "},
      {"rename", EIO, "Failed to write FIPS config file: "},
  };
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.call);
    WriteWholeFile(path, old);
    try {
      ScopedSyscallFault fault(c.call, 1, c.err, true);
      CheckFipsConfigFile(path, 2);
      ADD_FAILURE() << "nothing raised";
    } catch (const QXL_FIPS_fipsconfig_exception& error) {
      // The message is a fixed prefix for the failing step followed by the path; the write and
      // rename faults share one prefix.
      EXPECT_EQ(std::string(error.what()), c.message + path);
    }
    EXPECT_EQ(ReadWholeFile(path), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << "temporary file left";
  }
}

// The configuration is a link to a file elsewhere; the rewrite must put a new regular file at the
// link's path and leave the target untouched.
TEST(FipsConfigTest, RewriteReplacesALinkNotTheFileItPointsTo) {
  TempDir folder;
  const std::string outside = folder / "system.cnf";
  const std::string old = "[fips_sect]\nactivate = 0\n";
  WriteWholeFile(outside, old);
  std::filesystem::create_directory(folder.Path() / "module");
  const std::string link = folder / "module/fipsmodule.cnf";
  std::filesystem::create_symlink(outside, link);

  EXPECT_TRUE(CheckFipsConfigFile(link, 2));
  EXPECT_EQ(ReadWholeFile(outside), old);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(link), "[fips_sect]\nactivate = 1\n");
}

TEST(FipsConfigTest, MissingFileNamesBothPlaces) {
  TempDir folder;
  const std::string path = folder / "FIPSModules/x86/fipsmodule.cnf";
  const std::string alternative = ProgramFolderText() + "/fipsmodule.cnf";
  // The test needs the fallback location to be absent, or the fallback would be found and nothing
  // raised.
  ASSERT_FALSE(std::filesystem::exists(alternative));
  try {
    CheckFipsConfigFile(path, 2);
    ADD_FAILURE() << "nothing raised";
  } catch (const QXL_FIPS_fipsconfig_exception& error) {
    // The text names the expected path, then the fallback beside the program, one per line.
    EXPECT_EQ(std::string(error.what()),
              "FIPS config file not found at expected location: " + path +
                  "\nUnsuccessfully attempted to find FIPS config file in installation support directory: " +
                  alternative + "\nFIPS mode cannot be set without a valid fipsmodule.cnf file.");
    EXPECT_EQ(error.Text().Str(), error.what());
  }
}

// A non-empty QXL_LIBPATH wins and gains a slash before FIPSModules/x86/; an empty one counts as
// unset, so the passed folder is used, or the program's folder when that range is empty too.
TEST(FipsConfigTest, ModuleFolderComesFromTheEnvironmentWhenSet) {
  {
    ScopedEnvironment set("QXL_LIBPATH", "/opt/ostrel");
    EXPECT_EQ(FipsModuleFolder(TextRange()), "/opt/ostrel/FIPSModules/x86/");
  }
  {
    ScopedEnvironment empty("QXL_LIBPATH", "");
    EXPECT_EQ(FipsModuleFolder(TextRange()), ProgramFolderText() + "/FIPSModules/x86/");
    EXPECT_EQ(FipsModuleFolder(LiteralRange("/srv/tool/")), "/srv/tool/FIPSModules/x86/");
  }
}

// The default list holds before any setting and comes back after an empty one.
TEST(TLSCipherListTest, EmptyTextRestoresTheDefault) {
  EXPECT_EQ(TLSCipherList(), "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1");
  SetTLSCipherList(LiteralRange("ECDHE+AESGCM"));
  EXPECT_EQ(TLSCipherList(), "ECDHE+AESGCM");
  SetTLSCipherList(TextRange());
  EXPECT_EQ(TLSCipherList(), "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1");
}

// Start-up is once per process, so each case runs in a fresh one and reports by its exit code.
TEST(OpenSSLStartupTest, FipsWithoutAModuleFailsCleanlyAndPlainStartUpStillWorks) {
  // The threadsafe style starts the child by re-running the test program, so the child has no
  // OpenSSL state from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    TempDir folder;
    std::filesystem::create_directories(folder.Path() / "FIPSModules/x86");
    // The configuration exists but no fips.so is in the folder, so start-up gets past the file
    // check and fails loading the provider.
    WriteWholeFile(folder / "FIPSModules/x86/fipsmodule.cnf", kSectionOfExample);
    ScopedEnvironment libPath("QXL_LIBPATH", folder.Path().c_str());
    try {
      InitializeOpenSSL(2);
      return 10;
    } catch (const OSSL_PROVIDER_load_Failed& error) {
      // The text must end with the type name, as composed from the OpenSSL error queue.
      if (std::string(error.what()).find("(class OSSL_PROVIDER_load_Failed)") == std::string::npos) return 11;
    }
    // A failed FIPS start must leave OpenSSL uninitialized so that a plain start can still run.
    if (IsOpenSSLInitialized() || IsFipsModeEnabled()) return 12;
    // The test expects 0 from a first successful start, 2 when the mode already in effect is asked
    // for again, and 1 when another mode is asked for after start-up.
    if (InitializeOpenSSL(0) != 0) return 13;
    if (!IsOpenSSLInitialized() || IsFipsModeEnabled()) return 14;
    if (InitializeOpenSSL(0) != 2) return 15;
    if (InitializeOpenSSL(2) != 1) return 16;
    return 0;
  };
  // std::exit passes run's result as the exit status, so a nonzero status names the failed check.
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "");
}

// Debian ships no FIPS module. OpenSSL's legacy provider, copied under the module's file name, stands
// in for one: it loads like any provider module, so the whole start-up path of FIPS mode runs.
TEST(OpenSSLStartupTest, FipsStartsWithAModuleInTheModuleFolder) {
  const std::filesystem::path legacy = "/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so";
  if (!std::filesystem::exists(legacy)) GTEST_SKIP() << "no provider module to stand in for the FIPS module";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    TempDir folder;
    const std::filesystem::path modules = folder.Path() / "FIPSModules/x86";
    std::filesystem::create_directories(modules);
    // Copied as fips.so, the file name the FIPS start-up loads from the module folder.
    std::filesystem::copy_file(legacy, modules / "fips.so");
    WriteWholeFile((modules / "fipsmodule.cnf").string(), kSectionOfExample);
    ScopedEnvironment libPath("QXL_LIBPATH", folder.Path().c_str());
    try {
      if (InitializeOpenSSL(2) != 0) return 10;
    } catch (const std::exception& error) {
      // Printed to the child's stderr so a failure shows its cause.
      std::fprintf(stderr, "%s\n", error.what());
      return 11;
    }
    if (!IsOpenSSLInitialized() || !IsFipsModeEnabled()) return 12;
    if (InitializeOpenSSL(2) != 2) return 13;  // the file was rewritten by the first call only
    if (InitializeOpenSSL(0) != 1) return 14;  // FIPS stays on once set up
    return 0;
  };
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "");
}

TEST(OpenSSLStartupTest, FipsWithoutAConfigurationFileFailsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    TempDir folder;
    // An empty folder, holding neither the FIPSModules folder nor a configuration file.
    ScopedEnvironment libPath("QXL_LIBPATH", folder.Path().c_str());
    try {
      InitializeOpenSSL(2);
      return 10;
    } catch (const QXL_FIPS_fipsconfig_exception& error) {
      // rfind at position 0 tests that the text starts with the not-found prefix.
      if (std::string(error.what()).rfind("FIPS config file not found at expected location: ", 0) != 0) return 11;
    }
    if (IsOpenSSLInitialized()) return 12;
    // After a configuration failure a plain start must still succeed and return 0.
    return InitializeOpenSSL(0) == 0 ? 0 : 13;
  };
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "");
}
