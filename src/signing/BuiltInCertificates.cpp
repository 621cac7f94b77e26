#include "signing/BuiltInCertificates.h"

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
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) ThrowTrustFileError(location, LiteralRange("out of memory"));
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      // The end of the file shows as "no start line"; anything else is a damaged certificate.
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      ThrowTrustFileError(location, LiteralRange("a certificate cannot be read"));
    }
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
