#pragma once

#include <string>

#include "signing/OpenSSLHandles.h"

// The test PKI of tools/make_test_pki.sh (its head lists the files): made once a day (support/SharedFolder.h),
// copied into a temporary folder of each test process that is removed when the process ends.
class TestPKI {
 public:
  // Generates the PKI on the first call; throws when the script fails.
  static const TestPKI& Instance();

  std::string Path(const std::string& fileName) const;
  std::string Read(const std::string& fileName) const;
  // The certificate of "<name>.der".
  X509Ptr Certificate(const std::string& name) const;
  X509CRLPtr RevocationList(const std::string& pemFileName) const;

 private:
  TestPKI();
  std::string folder_;
};

// Runs a shell command; its standard output, or throws when it exits with another status than 0.
std::string RunCommandOutput(const std::string& command);
// Quotes a text for the shell.
std::string ShellQuoted(const std::string& text);
