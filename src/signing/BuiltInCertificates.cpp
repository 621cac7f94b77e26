/*
 * Finds the trust file, reads it whole into a string through a collector that refuses more than 1
 * MiB, and parses that string into a BuiltInCertificateSet. Each BEGIN block is decoded with
 * OpenSSL, and its line number, role label and Base64 DER are kept in parallel vectors, one entry
 * per certificate. BuiltInCertificates reads the file once into a static, turning a missing or
 * unreadable file into TrustFileError or an empty set. InstallCertificateRoles hands labelled
 * certificates on by role.
 */
#include "signing/BuiltInCertificates.h"

#include "signing/RegistrarCertificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/WindowsError.h"
#include "signing/OpenSSLError.h"
#include "text/Codecs.h"
#include "text/DataStreams.h"
#include "text/ShownText.h"

namespace {

// A handful of certificates fits easily; anything far larger is not a trust file.
constexpr std::size_t kTrustFileLimit = 1024 * 1024;

[[noreturn]] void ThrowTrustFileError(const FileLocation& location, TextRange what) {
  // OpenSSL queues an error for each failed decode; clearing the queue here keeps those errors
  // from staying on the thread after the throw.
  ClearOpenSSLErrors();
  throw TrustFileError(Format2("The trust file {file} is not usable: {what}", location.Range(), what));
}

class TrustFileCollector : public DataReceiver {
 public:
  TrustFileCollector(std::string& target, const FileLocation& location) : target_(target), location_(location) {}
  void Begin() override { target_.clear(); }
  void Receive(const char* begin, const char* end) override {
    // The check comes before the append, so the string never grows past the limit; a file of
    // exactly 1 MiB is still accepted.
    if (target_.size() + static_cast<std::size_t>(end - begin) > kTrustFileLimit)
      ThrowTrustFileError(location_, LiteralRange("it is larger than 1 MiB, far more than any set of trust anchors."));
    target_.append(begin, end);
  }
  void End() override {}

 private:
  std::string& target_;
  const FileLocation& location_;
};

// "certificate 2 (line 14)": which block of the file is meant, for an operator with an editor.
AutoUString<UTF8> TrustFileCertificateText(const BuiltInCertificateSet& set, std::size_t index) {
  return Format2("certificate {number} (line {line})", FormatUnsigned64(index + 1, 1).Range(),
                 FormatUnsigned64(index < set.lines.size() ? set.lines[index] : 0, 1).Range());
}

// A missing folder counts as a missing file, so a default path in an absent folder also gives an
// empty set.
bool IsMissingFileError(const FileIOError& error) {
  return dynamic_cast<const FileNotFoundError*>(&error) != nullptr ||
         dynamic_cast<const DirectoryNotFoundError*>(&error) != nullptr;
}

}  // namespace

FileLocation TrustFileLocation(bool& fromEnvironment) {
  const char* named = std::getenv(kTrustFileVariable);
  // An empty variable counts as unset.
  fromEnvironment = named != nullptr && *named != '\0';
  if (fromEnvironment) return FileLocation(CStringRange(named));
  return ProgramFolder().Append(CStringRange(kTrustFileName));
}

BuiltInCertificateSet ReadTrustFile(const FileLocation& location) {
  std::string pem;
  TrustFileCollector collector(pem, location);
  ReadFileInto(location, collector);

  BuiltInCertificateSet set;
  set.source = location;
  std::size_t line = 1;
  std::size_t counted = 0;  // the lines are counted up to here
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kRole = "ostrel-role:";
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t begin = pem.find(kBegin, cursor);
    if (begin == std::string::npos) break;
    // The label, if any, stands in the text since the previous certificate.
    std::string role;
    // rfind takes the last label in this stretch, so when two labels come before one certificate,
    // the later one wins.
    const std::size_t label = std::string_view(pem).substr(cursor, begin - cursor).rfind(kRole);
    if (label != std::string_view::npos) {
      std::size_t at = cursor + label + kRole.size();
      const std::size_t lineEnd = pem.find_first_of("\r\n", at);
      // The role runs to the end of its line, or to BEGIN when that comes first, and is then
      // trimmed of spaces and tabs.
      role = pem.substr(at, (lineEnd == std::string::npos ? begin : std::min(lineEnd, begin)) - at);
      role.erase(0, role.find_first_not_of(" \t"));
      role.erase(role.find_last_not_of(" \t") + 1);
    }
    // Only the newlines since the previous BEGIN are counted, so the file is scanned once. With 13
    // newlines before the first BEGIN, line becomes 14.
    line += static_cast<std::size_t>(std::count(pem.begin() + static_cast<std::ptrdiff_t>(counted),
                                                pem.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
    counted = begin;
    set.lines.push_back(line);
    // The int cast cannot overflow, because the collector keeps the text at 1 MiB or less. The BIO
    // spans from BEGIN to the end of the text, and PEM_read_bio_X509 takes the first certificate
    // in it.
    BioPtr bio(BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)));
    if (!bio) ThrowTrustFileError(location, LiteralRange("out of memory"));
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      // lines already holds this certificate's entry, and certificates.size() is its index, so the
      // message names its own line.
      const AutoUString<UTF8> which = TrustFileCertificateText(set, set.certificates.size());
      ThrowTrustFileError(location, Format1("{certificate} cannot be read. Replace that block with the PEM text of "
                                            "the certificate.",
                                            which.Range_())
                                        .Range_());
    }
    const std::size_t end = pem.find("-----END CERTIFICATE-----", begin);
    // 25 is the length of the END marker. With no END marker, the next search starts at the end of
    // the text and the loop stops.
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
  if (set.certificates.empty())
    ThrowTrustFileError(location, LiteralRange("it holds no certificate. Put the trust anchors in it as PEM "
                                               "certificates (\"-----BEGIN CERTIFICATE-----\" blocks)."));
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
  // Labels must match a name exactly, case included; an empty label leaves the certificate without
  // a role.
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
    if (!known) {
      const AutoUString<UTF8> which = TrustFileCertificateText(set, i);
      const AutoUString<UTF8> role = ShownText(StringRange(set.roles[i]));
      // "A, B, ... and E"
      std::string roles;
      // Builds "SHA1Registrar, SHA256Registrar, SHA384Registrar, SHA256Root and SHA384Root", with
      // no separator before the first name and " and " before the last.
      for (std::size_t r = 0; r < std::size(kRoles); ++r)
        roles.append(r == 0 ? "" : r + 1 == std::size(kRoles) ? " and " : ", ").append(kRoles[r].name);
      ThrowTrustFileError(set.source, Format3("{certificate} has the unknown role \"{role}\". Give it one of the "
                                              "roles {roles} in its \"ostrel-role:\" line.",
                                              which.Range_(), role.Range_(), StringRange(roles))
                                          .Range_());
    }
  }
}

const BuiltInCertificateSet& BuiltInCertificates() {
  // An initialiser that throws leaves the static unset, so the next call reads the file again.
  static const BuiltInCertificateSet set = [] {
    bool fromEnvironment = false;
    const FileLocation location = TrustFileLocation(fromEnvironment);
    try {
      return ReadTrustFile(location);
    } catch (const FileIOError& error) {
      const bool missing = IsMissingFileError(error);
      // Only the default file may be absent, which gives an empty set; a file named in the
      // environment must exist.
      if (missing && !fromEnvironment) return BuiltInCertificateSet();
      if (missing) {
        throw TrustFileError(Format1("The trust file {file} named by OSTREL_TRUST_FILE does not exist. Put the "
                                     "trust anchors there, or unset OSTREL_TRUST_FILE to read ostrel-trust.pem "
                                     "beside the tool.",
                                     location.Range()));
      }
      // Any other file error is described by the message text for its code.
      const AutoUString<UTF8> reason = WindowsErrorText(error.Code(), nullptr);
      throw TrustFileError(Format2("The trust file {file} cannot be read: {reason}", location.Range(),
                                   reason.Range_()));
    }
  }();
  return set;
}
