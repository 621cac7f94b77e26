/*
 * Makes a test PKI by running a Python script, reads its certificates and keys through OpenSSL,
 * and builds shell commands that sign mastheads with it. MastheadPKI::Instance constructs the PKI
 * once per process. The constructor either finds a published folder named after the user id and a
 * hash of the script's text, or generates one in a private folder and renames it into place.
 * WriteMasthead turns a MastheadSpec into one quoted command line, and MakeMasthead runs it into a
 * temporary folder and returns the file's bytes.
 */
#include "support/MastheadTestSupport.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/TempDir.h"
#include "support/TestPKI.h"

namespace {

// The script through the system's interpreter when there is one: a version manager's shim in PATH
// can cost seconds per start, and tests start it once per masthead.
std::string Script() {
  // Without the fixed path, the shell looks up python3 in PATH; the trailing space separates the
  // interpreter from the quoted script path.
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3 " : "python3 ";
  return python + ShellQuoted(std::string(OSTREL_SOURCE_DIR) + "/tools/make_masthead.py");
}

}  // namespace

MastheadPKI::MastheadPKI() {
  // Generating the PKI takes seconds and ctest starts a process per test: the PKI is kept under a
  // name that changes with the script, and a process that loses the race to publish it uses the
  // winner's copy.
  const std::size_t version = std::hash<std::string>{}(ReadWholeFile(std::string(OSTREL_SOURCE_DIR) + "/tools/make_masthead.py"));
  const std::filesystem::path shared = std::filesystem::temp_directory_path() /
                                       ("ostrel-masthead-pki-" + std::to_string(::getuid()) + "-" + std::to_string(version));
  folder_ = shared.string();
  // The "complete" marker is written only inside the private folder before the rename, so finding
  // it means the PKI is whole.
  if (std::filesystem::exists(shared / "complete")) return;
  // The pid suffix keeps racing processes out of each other's folders; remove_all clears a
  // leftover from an earlier process that had the same pid.
  const std::filesystem::path fresh = shared.string() + ".new-" + std::to_string(::getpid());
  std::filesystem::remove_all(fresh);
  RunCommandOutput(Script() + " pki " + ShellQuoted(fresh.string()) + " 2>&1");
  WriteWholeFile((fresh / "complete").string(), "");
  std::error_code error;
  // The rename fails when another process has already published a non-empty folder under this
  // name; this copy is then discarded and the other one is used, as long as it holds the marker.
  std::filesystem::rename(fresh, shared, error);
  if (error) {
    std::filesystem::remove_all(fresh);
    if (!std::filesystem::exists(shared / "complete")) throw std::runtime_error("masthead PKI not published");
  }
}

const MastheadPKI& MastheadPKI::Instance() {
  // A function-local static is built on the first call only, and C++ makes that first construction
  // thread-safe.
  static const MastheadPKI pki;
  return pki;
}

X509Ptr MastheadPKI::Certificate(const std::string& base) const {
  const std::string pem = ReadWholeFile(Path(base) + ".pem");
  // The BIO reads the string's buffer in place, so pem must stay alive while the BIO is used; both
  // live until the function returns.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) throw std::runtime_error("not a certificate: " + base);
  return certificate;
}

PrivateKeyPtr MastheadPKI::Key(const std::string& base) const {
  const std::string pem = ReadWholeFile(Path(base) + ".key");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("not a key: " + base);
  return key;
}

std::string MastheadPKI::Der(const std::string& base) const {
  X509Ptr certificate = Certificate(base);
  unsigned char* der = nullptr;
  // With the output pointer set to null, i2d_X509 allocates the DER buffer itself; it is copied
  // into the string and then released with OPENSSL_free.
  const int length = i2d_X509(certificate.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Any kind other than the three named ones falls through to the repository URL; for example,
// "other" gives the Repository site.
std::string SiteURL(const std::string& kind) {
  if (kind == "consumer") return "http://consumer.example.invalid/cgi-bin/gather.exe?site=Consumer";
  if (kind == "enterprise") return "http://enterprise.example.invalid/cgi-bin/gather.exe?site=Enterprise";
  if (kind == "action") return "http://actions.example.invalid:52311/cgi-bin/gather.exe?site=ActionSite";
  return "http://repository.example.invalid/cgi-bin/gather.exe?site=Repository";
}

std::vector<std::string> SiteHeaders(const std::string& kind) {
  // Uses the same fallback as SiteURL, so an unknown kind gets the "Repository" name together with
  // the repository URL.
  const std::string name = kind == "consumer"     ? "Consumer"
                           : kind == "enterprise" ? "Enterprise"
                           : kind == "action"     ? "ActionSite"
                                                  : "Repository";
  return {"X-Tovrel-Site-Gather-URL: " + SiteURL(kind), "X-Tovrel-Site-Name: " + name,
          "Organization: Masthead Test Org"};
}

void WriteMasthead(const MastheadSpec& spec, const std::string& path) {
  const MastheadPKI& pki = MastheadPKI::Instance();
  std::string command = Script() + " sign --cert " + ShellQuoted(pki.Path(spec.signer) + ".pem") +
                        " --key " + ShellQuoted(pki.Path(spec.signer) + ".key");
  // Each chain base adds its own --chain option, in the order given.
  for (const std::string& c : spec.chain) command += " --chain " + ShellQuoted(pki.Path(c) + ".pem");
  for (const std::string& h : spec.headers) command += " --header " + ShellQuoted(h);
  // The operator list goes to the script through a file in this temporary folder. The folder lives
  // until the end of the function, after the command has run.
  TempDir work;
  if (!spec.operators.empty()) {
    WriteWholeFile(work / "operators.txt", spec.operators);
    command += " --operators " + ShellQuoted(work / "operators.txt");
  }
  if (!spec.description.empty()) command += " --description " + ShellQuoted(spec.description);
  for (const std::string& a : spec.extraArguments) command += " " + ShellQuoted(a);
  // stderr is merged into stdout, so the captured output also holds the script's error messages.
  command += " --out " + ShellQuoted(path) + " 2>&1";
  RunCommandOutput(command);
}

std::string MakeMasthead(const MastheadSpec& spec) {
  TempDir work;
  WriteMasthead(spec, work / "masthead.efxm");
  return ReadWholeFile(work / "masthead.efxm");
}
