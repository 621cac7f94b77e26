/*
 * Gathers what the server needs beside its signing certificate: supporting certificates, its
 * private key and its server ID. AddIssuerFromCertificatesTable queries CERTIFICATES by the
 * issuer's one-line name text and parses each returned DER certificate until one really carries
 * that name. BuildSupportingCertificates falls back to the deployment roots when that lookup
 * releases the list. LoadProtectedPrivateKey streams the key file into a WipedBytes buffer,
 * unseals it when protected and parses it from a memory BIO, so the key's bytes are cleansed
 * whenever the buffer is replaced or destroyed.
 */
#include "Shared/Database/Queries/SignerCertificates.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/DeploymentRootCertificates.h"
#include "foundation/Format.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "platform/PasswordProtection.h"
#include "signing/BIOWrappers.h"
#include "signing/CertificateText.h"
#include "signing/Digests.h"
#include "signing/RegistrarCertificates.h"
#include "signing/X509Certificates.h"
#include "signing/X509Names.h"
#include "text/DataStreams.h"

namespace {

// Matching on subject text only narrows the rows; each candidate's name is compared again after
// parsing.
constexpr TextRange kIssuerSql = LiteralRange("select Certificate \nfrom CERTIFICATES \nwhere Subject = ? \n");
constexpr TextRange kServerIdSql = LiteralRange("select ServerID from DBINFO");
// Size of the bound subject parameter buffer for the issuer's one-line name.
constexpr std::size_t kSubjectCharacters = 2048;

// A certificate counts as built-in if either check accepts it, the second one being the SHA-1
// form.
bool IsAnyBuiltInRoot(X509* certificate) {
  return IsBuiltInRootCertificate(certificate) || IsBuiltInRootForDigest(certificate, kNidSHA1);
}

// Collects a file's bytes into memory that is wiped whenever it is given up, so no copy of a
// private key stays behind in freed memory.
class WipedBytes : public DataReceiver {
 public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() override { Wipe(bytes_); }

  void Begin() override {}
  // The buffer is grown by hand rather than left to insert, because a vector's own reallocation
  // would free the old block without wiping it.
  void Receive(const char* begin, const char* end) override {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (bytes_.size() + n > bytes_.capacity()) {
      std::vector<unsigned char> larger;
      // Doubling keeps regrowth rare: with 10 bytes held in a capacity of 10 and 6 more arriving,
      // the new block reserves 32, takes the 10 old bytes, the old block is wiped, and the 6 are
      // appended without another move.
      larger.reserve(2 * (bytes_.size() + n));
      larger.assign(bytes_.begin(), bytes_.end());
      Wipe(bytes_);
      bytes_.swap(larger);
    }
    bytes_.insert(bytes_.end(), begin, end);
  }
  void End() override {}

  // Takes over bytes made elsewhere; the earlier ones are wiped.
  void Replace(std::vector<unsigned char>&& bytes) {
    Wipe(bytes_);
    bytes_ = std::move(bytes);
  }
  TextRange Range() const {
    const char* start = reinterpret_cast<const char*>(bytes_.data());
    return TextRange(start, start + bytes_.size());
  }

  static void Wipe(std::vector<unsigned char>& bytes) {
    // The whole capacity is cleansed, not just the current size, so bytes left beyond the size are
    // covered too.
    if (bytes.capacity()) OPENSSL_cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
  }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace

KeyFileNotPrivate::KeyFileNotPrivate(TextRange file)
    : ExceptionPL(Format1("The private key file {file} may be read by users other than its owner.", file)) {}

void AddIssuerFromCertificatesTable(DatabaseConnection& connection, X509* certificate, X509StackPtr& list) {
  X509_NAME* issuer = X509_get_issuer_name(certificate);
  const AutoUString<UTF8> issuerText = NameOneLineText(issuer);
  SQLBindCharParameter<kSubjectCharacters> subject;
  OdbcStatement statement(connection);
  // issuerText lives until the function returns, so the bound parameter stays valid through
  // ExecDirect and every Fetch.
  subject.Bind(statement, 1, issuerText.Range_(), false);
  statement.ExecDirect(kIssuerSql);
  while (statement.Fetch()) {
    const AutoUString<UTF8> der = statement.GetBytes(1);
    const X509Ptr candidate = CreateX509FromDER(der.Range_());
    // A nonzero comparison means the row only matched by text, so the next row is tried.
    if (CompareX509NamesWithEquivalents(issuer, X509_get_subject_name(candidate.get())) != 0) continue;
    // A null list tells BuildSupportingCertificates to use the deployment roots instead.
    if (IsAnyBuiltInRoot(candidate.get())) list.reset();
    else PushX509(list.get(), candidate.get());
    // Only the first row whose name truly matches is used.
    return;
  }
}

X509StackPtr BuildSupportingCertificates(DatabaseConnection& connection, X509* certificate) {
  X509StackPtr list = NewX509Stack();
  AddIssuerFromCertificatesTable(connection, certificate, list);
  // A non-null list is returned even when empty, which is the case when no row matched.
  if (list) return list;
  return ReadDeploymentRootCertificates(connection);
}

X509StackPtr GetCertificateOrSiteCertificates(DatabaseConnection& connection, X509* certificate) {
  if (IsAnyBuiltInRoot(certificate)) return ReadDeploymentRootCertificates(connection);
  X509StackPtr list = NewX509Stack();
  PushX509(list.get(), certificate);
  return list;
}

PrivateKeyPtr LoadProtectedPrivateKey(const FileLocation& location, bool isProtected) {
  // A key in the clear that others may read is no longer the server's secret.
  if (!isProtected && IsReadableByOthers(location)) throw KeyFileNotPrivate(location.Range());
  WipedBytes bytes;
  // A protected file is read sealed; its unsealed bytes replace the sealed ones in the same wiping
  // buffer.
  ReadFileInto(location, bytes);
  if (isProtected) bytes.Replace(UnprotectData(bytes.Range()));
  const BioPtr bio = NewMemoryBIO(bytes.Range());
  // The key is parsed with an empty pass phrase range.
  return ReadPrivateKey(bio.get(), TextRange());
}

std::uint8_t GetServerID(DatabaseConnection& connection) {
  OdbcStatement statement(connection);
  std::uint8_t id = 0;
  OdbcLength indicator = 0;
  // The column is bound before execution so Fetch writes straight into id.
  statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_UTINYINT, &id, sizeof id, &indicator));
  statement.ExecDirect(kServerIdSql);
  if (!statement.Fetch()) throw NothingReturnedFromQuery();
  return id;
}
