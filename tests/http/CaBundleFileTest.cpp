/*
 * Checks CheckCaBundleFile against files written into a temporary folder. Each case writes bytes,
 * makes a folder, or writes nothing, then runs the check through CheckOutcome. A case expects
 * either "usable" or the UnusableCaBundle text, which the test builds from the path, the -cacert
 * option and a per-case ending. A second test makes opening the file fail with EACCES and checks
 * the read-failure wording.
 */
#include "http/CaBundleFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/FileLocation.h"
#include "platform/SysCalls.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace {

// The message of the check, or "usable".
std::string CheckOutcome(const std::string& path) {
  // Turning the outcome into a string lets table rows compare plain text. Any exception other than
  // UnusableCaBundle propagates and fails the test.
  try {
    CheckCaBundleFile(FileLocation(path));
    return "usable";
  } catch (const UnusableCaBundle& error) {
    return error.Text().Str();
  }
}

}  // namespace

TEST(CaBundleFile, OnlyAReadableFileWithACertificateTheTlsLibraryLoadsIsUsable) {
  TempDir dir;
  // This writes the PEM files read below (ca.pem, server.key, server.pem) into dir.
  MakeTestCertificates(dir.Path().string());
  const std::string ca = ReadWholeFile(dir / "ca.pem");
  const std::string key = ReadWholeFile(dir / "server.key");
  // The markers are well formed but the body is not base64, so the block is found as PEM yet
  // cannot be decoded.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::string content;  // the file's bytes; none written for "missing" and "folder"
    std::string expected;  // after "The certificate file PATH given with -cacert "
  } kCases[] = {
      {"bundle", "# a comment line\n" + ca + ReadWholeFile(dir / "server.pem"), "usable"},
      {"bundle with a key beside the certificate", key + ca, "usable"},
      {"missing", "", "does not exist."},
      {"folder", "", "is a folder, not a file."},
      {"empty", "", "holds no certificate."},
      {"text", "these are not the certificates you are looking for\n", "holds no certificate."},
      {"key only", key, "holds no certificate."},
      {"damaged block", damaged, "holds no certificate that can be read: a PEM block in it is damaged."},
      // The TLS library refuses the whole file for one damaged block, good certificates and all.
      {"good and damaged", ca + damaged, "holds no certificate that can be read: a PEM block in it is damaged."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // "missing" gets nothing at its path and "folder" gets a directory there, so no content is
    // written for either.
    if (std::string(c.name) != "missing" && std::string(c.name) != "folder") WriteWholeFile(path, c.content);
    if (std::string(c.name) == "folder") std::filesystem::create_directories(path);
    const std::string outcome = CheckOutcome(path);
    // Only failures carry the prefix. For example, the "empty" case expects "The certificate file
    // <dir>/empty given with -cacert holds no certificate."
    EXPECT_EQ(outcome, c.expected == "usable" ? c.expected
                                              : "The certificate file " + path + " given with -cacert " + c.expected);
  }
}

TEST(CaBundleFile, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  TempDir dir;
  MakeTestCertificates(dir.Path().string());
  const std::string path = dir / "ca.pem";
  // While this fault is in scope, the file exists but the check's open call fails with EACCES.
  ScopedSyscallFault fault("open", 1, EACCES, true);
  const std::string outcome = CheckOutcome(path);
  // rfind at position 0 is a prefix test, because the reason after the colon comes from the system
  // and is not pinned down.
  EXPECT_EQ(outcome.rfind("The certificate file " + path + " given with -cacert cannot be read: ", 0), 0u) << outcome;
}
