/*
 * Gives tests one shared test PKI for the whole process. The constructor asks CopyOfSharedFolder
 * for a copy of the "test-pki" folder in a temporary folder that lasts for the process. It passes
 * the generation script's text and a callback that runs the script into a target folder. The
 * accessors then read files from that copy by name, and Certificate and RevocationList parse them
 * with OpenSSL, throwing std::runtime_error when the bytes do not parse.
 */
#include "support/TestPKI.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/SharedFolder.h"
#include "support/TempDir.h"

// Wraps the text in single quotes, inside which the shell takes every byte literally; a quote in
// the text cannot appear there, so it is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RunCommandOutput(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char buffer[4096];
  // fread returns 0 both at the end and on a read error, so either ends the loop; a failed command
  // is caught by the status check below.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // pclose gives the child's wait status, which is nonzero for any nonzero exit code and for a
  // death by signal, so both throw.
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
  return output;
}

TestPKI::TestPKI() {
  static TempDir folder;  // removed at exit, after every test of the process
  folder_ = folder.Path().string();
  const std::string script = std::string(OSTREL_SOURCE_DIR) + "/tools/make_test_pki.sh";
  CopyOfSharedFolder("test-pki", ReadWholeFile(script),
                     [&](const std::filesystem::path& target) {
                       // 2>&1 folds the script's errors into the captured output; that output is
                       // dropped here, and a failing script surfaces only through the exception of
                       // RunCommandOutput.
                       RunCommandOutput("sh " + ShellQuoted(script) + " " + ShellQuoted(target.string()) + " 2>&1");
                     },
                     folder.Path());
}

const TestPKI& TestPKI::Instance() {
  // A function-local static is built on the first call and its initialization is thread-safe; if
  // the constructor throws, the object counts as unbuilt and the next call tries again.
  static const TestPKI pki;
  return pki;
}

std::string TestPKI::Path(const std::string& fileName) const { return folder_ + "/" + fileName; }

std::string TestPKI::Read(const std::string& fileName) const { return ReadWholeFile(Path(fileName)); }

X509Ptr TestPKI::Certificate(const std::string& name) const {
  const std::string der = Read(name + ".der");
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances in past the parsed certificate, so bytes after it in the file are ignored
  // rather than refused.
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!certificate) throw std::runtime_error("not a certificate: " + name);
  return certificate;
}

X509CRLPtr TestPKI::RevocationList(const std::string& pemFileName) const {
  const std::string pem = Read(pemFileName);
  // The memory BIO reads pem's buffer in place, so pem must outlive bio, which both locals do
  // until the return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509CRLPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  if (!crl) throw std::runtime_error("not a revocation list: " + pemFileName);
  return crl;
}
