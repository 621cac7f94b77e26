#include "signing/BuiltInCertificates.h"

#include "signing/RegistrarCertificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "foundation/Format.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "signing/OpenSSLError.h"
#include "text/Codecs.h"
#include "text/DataStreams.h"

namespace {

// A handful of certificates fits easily; anything far larger is not a trust file.
constexpr std::size_t kTrustFileLimit = 1024 * 1024;

class TrustFileCollector : public DataReceiver {
 public:
  explicit TrustFileCollector(std::string& target) : target_(target) {}
  void Begin() override { target_.clear(); }
  void Receive(const char* begin, const char* end) override {
    if (target_.size() + static_cast<std::size_t>(end - begin) > kTrustFileLimit)
      throw TrustFileError(LiteralRange("The trust file is larger than 1 MiB."));
    target_.append(begin, end);
  }
  void End() override {}

 private:
  std::string& target_;
};

[[noreturn]] void ThrowTrustFileError(const FileLocation& location, TextRange what) {
  ClearOpenSSLErrors();
  throw TrustFileError(Format2("The trust file {file} is not usable: {what}", location.Range(), what));
}

}  // namespace

FileLocation TrustFileLocation(bool& fromEnvironment) {
  const char* named = std::getenv(kTrustFileVariable);
  fromEnvironment = named != nullptr && *named != '\0';
  if (fromEnvironment) return FileLocation(CStringRange(named));
  return ProgramFolder().Append(CStringRange(kTrustFileName));
}

BuiltInCertificateSet ReadTrustFile(const FileLocation& location) {
  std::string pem;
  TrustFileCollector collector(pem);
  ReadFileInto(location, collector);

  BuiltInCertificateSet set;
  set.source = location;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kRole = "ostrel-role:";
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t begin = pem.find(kBegin, cursor);
    if (begin == std::string::npos) break;
    // The label, if any, stands in the text since the previous certificate.
    std::string role;
    const std::size_t label = std::string_view(pem).substr(cursor, begin - cursor).rfind(kRole);
    if (label != std::string_view::npos) {
      std::size_t at = cursor + label + kRole.size();
      const std::size_t lineEnd = pem.find_first_of("\r\n", at);
      role = pem.substr(at, (lineEnd == std::string::npos ? begin : std::min(lineEnd, begin)) - at);
      role.erase(0, role.find_first_not_of(" \t"));
      role.erase(role.find_last_not_of(" \t") + 1);
    }
    BioPtr bio(BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)));
    if (!bio) ThrowTrustFileError(location, LiteralRange("out of memory"));
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) ThrowTrustFileError(location, LiteralRange("a certificate cannot be read"));
    const std::size_t end = pem.find("-----END CERTIFICATE-----", begin);
    cursor = end == std::string::npos ? pem.size() : end + 25;
    set.roles.push_back(role);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) ThrowTrustFileError(location, LiteralRange("a certificate cannot be encoded"));
    set.base64.push_back(Base64EncodeRange(reinterpret_cast<const char*>(der), reinterpret_cast<const char*>(der) + length));
    OPENSSL_free(der);
    set.certificates.push_back(std::move(certificate));
  }
  ClearOpenSSLErrors();
  // A file that exists but names no certificate is a mistake worth reporting at once.
  if (set.certificates.empty()) ThrowTrustFileError(location, LiteralRange("it holds no certificate"));
  return set;
}

void InstallCertificateRoles(const BuiltInCertificateSet& set) {
  static const struct {
    const char* name;
    BuiltInCertificateRole role;
  } kRoles[] = {{"SHA1Registrar", BuiltInCertificateRole::SHA1Registrar},
                {"SHA256Registrar", BuiltInCertificateRole::SHA256Registrar},
                {"SHA384Registrar", BuiltInCertificateRole::SHA384Registrar},
                {"SHA256Root", BuiltInCertificateRole::SHA256Root},
                {"SHA384Root", BuiltInCertificateRole::SHA384Root}};
  for (std::size_t i = 0; i < set.roles.size(); ++i) {
    if (set.roles[i].empty()) continue;
    bool known = false;
    for (const auto& r : kRoles) {
      if (set.roles[i] != r.name) continue;
      unsigned char* der = nullptr;
      const int length = i2d_X509(set.certificates[i].get(), &der);
      if (length <= 0) ThrowTrustFileError(set.source, LiteralRange("a certificate cannot be encoded"));
      SetBuiltInCertificate(r.role, TextRange(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
      OPENSSL_free(der);
      known = true;
    }
    if (!known) ThrowTrustFileError(set.source, LiteralRange("it names an unknown certificate role"));
  }
}

const BuiltInCertificateSet& BuiltInCertificates() {
  static const BuiltInCertificateSet set = [] {
    bool fromEnvironment = false;
    const FileLocation location = TrustFileLocation(fromEnvironment);
    try {
      return ReadTrustFile(location);
    } catch (const FileNotFoundError&) {
      if (fromEnvironment) throw;
      return BuiltInCertificateSet();
    } catch (const DirectoryNotFoundError&) {
      if (fromEnvironment) throw;
      return BuiltInCertificateSet();
    }
  }();
  return set;
}
