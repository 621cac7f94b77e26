/*
 * Locates the server's sealed signing key file and its certificate admin field, and builds from
 * them the certificates and signers used when the server signs. The key's file name comes from
 * fixed prefixes; the field name comes from the server ID of the connected database.
 * ReadServerSigningCertificateList keeps only the stored certificates that a deployment root
 * issued. GetSigningCertificates prefers that list over the lone certificate when the list leads
 * with the same public key. MakeSigners then pairs each chosen certificate with digests.
 */
#include "Shared/Database/Queries/ServerSigningCredentials.h"

#include <openssl/x509.h>

#include <algorithm>

#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/DeploymentRootCertificates.h"
#include "Shared/Database/Queries/SignerCertificates.h"
#include "foundation/Numerals.h"
#include "platform/FileSystem.h"
#include "platform/ServerFolders.h"
#include "signing/BIOWrappers.h"
#include "signing/Digests.h"
#include "signing/OpenSSLError.h"
#include "signing/X509Certificates.h"

namespace {

constexpr TextRange kServerSigningKeyName = LiteralRange("ServerSigningKey");
constexpr TextRange kProtectedPrefix = LiteralRange("Encrypted");
constexpr TextRange kCertificateFieldPrefix = LiteralRange("ServerSigningCertificate_");

// The server ID is taken from the connection on each call, so the field name always follows the
// server that connection reaches.
AutoUString<UTF8> CertificateFieldName(DatabaseConnection& connection) {
  return ServerSigningCertificateFieldName(GetServerID(connection));
}

}  // namespace

// The prefix is added before validation, so the check covers the whole file name:
// "ServerSigningKey" becomes "EncryptedServerSigningKey", joined to the server storage path.
FileLocation ProtectedKeyLocation(TextRange name) {
  AutoUString<UTF8> fileName(kProtectedPrefix);
  fileName.Append(name);
  const AutoUString<UTF8> valid = ValidateFileName(fileName.Range_());
  return FileLocation::Join(GetServerStoragePath(), valid.Range_());
}

FileLocation ServerSigningKeyLocation() { return ProtectedKeyLocation(kServerSigningKeyName); }

PrivateKeyPtr LoadServerSigningKey(const FileLocation& location) { return LoadProtectedPrivateKey(location, true); }

// Example: server ID 7 gives "ServerSigningCertificate_7", and 12 gives
// "ServerSigningCertificate_12".
AutoUString<UTF8> ServerSigningCertificateFieldName(std::uint8_t serverID) {
  AutoUString<UTF8> name(kCertificateFieldPrefix);
  name.Append(FormatUnsigned32(serverID, 1).Range());
  return name;
}

bool HasServerSigningCredentials(DatabaseConnection& connection) {
  // The file check runs first and costs no query, so a server without a key file never touches the
  // database here.
  if (GetFileAttributesOf(ServerSigningKeyLocation()) == kInvalidFileAttributes) return false;
  return !FindAdminField(connection, CertificateFieldName(connection).Range_(), true).IsNull();
}

X509Ptr ReadServerSigningCertificate(DatabaseConnection& connection, bool includeDeleted) {
  const AutoUString<UTF8> name = CertificateFieldName(connection);
  const AutoUString<UTF8> pem = includeDeleted ? ReadAdminFieldIncludingDeleted(connection, name.Range_())
                                               : ReadAdminField(connection, name.Range_(), true);
  const BioPtr bio = NewMemoryBIO(pem.Range_());
  return ReadX509FromPEM(bio.get());
}

X509StackPtr ReadServerSigningCertificateList(DatabaseConnection& connection) {
  const NullOr<AutoUString<UTF8>> pem = FindAdminField(connection, CertificateFieldName(connection).Range_(), true);
  // A missing or empty field yields an empty stack instead of a PEM parse failure.
  if (pem.IsNull() || pem.Value().IsEmpty()) return NewX509Stack();
  const BioPtr bio = NewMemoryBIO(pem.Value().Range_());
  X509StackPtr certificates = ReadX509StackFromPEM(bio.get());
  const X509StackPtr roots = ReadDeploymentRootCertificates(connection);
  X509StackPtr issued = NewX509Stack();
  // The field's order is kept. A certificate stays only when its direct issuer is among the roots;
  // e.g. a field holding [A issued by root R, B self-signed] yields [A].
  for (int i = 0; i < X509StackSize(certificates.get()); ++i) {
    X509* certificate = X509StackValue(certificates.get(), i);
    try {
      FindIssuerCertificate(roots.get(), certificate);
      PushX509(issued.get(), certificate);
    } catch (const FindIssuerCertificateFailed&) {
      // Not issued by the deployment: dropped without a word.
    }
  }
  return issued;
}

X509StackPtr GetSigningCertificates(DatabaseConnection& connection, X509* certificate) {
  X509StackPtr own = GetCertificateOrSiteCertificates(connection, certificate);
  // Anything other than exactly this certificate alone is returned as is; for a built-in root that
  // is the deployment root list.
  if (X509StackSize(own.get()) != 1 || X509StackValue(own.get(), 0) != certificate) return own;
  X509StackPtr list = ReadServerSigningCertificateList(connection);
  // Only the lead certificate's public key is compared, so a stored list still matches after its
  // lead certificate is reissued for the same key.
  if (X509StackSize(list.get()) > 0 && SamePublicKey(X509StackValue(list.get(), 0), certificate)) return list;
  return own;
}

std::vector<Signer> MakeSigners(DatabaseConnection& connection, X509* certificate, X509StackPtr& certificates) {
  certificates = GetSigningCertificates(connection, certificate);
  SupportedDigestAlgorithms::List digests = SupportedDigestAlgorithms::Instance().SignatureAlgorithms();
  std::vector<Signer> signers;
  const int count = X509StackSize(certificates.get());
  int start = 0;
  // SHA-384 is only split off when there are at least two certificates and the library offers it;
  // otherwise every certificate signs with every supported digest.
  const auto sha384 = std::find_if(digests.begin(), digests.end(),
                                   [](const AutoUString<UTF8>& name) { return name.View() == "sha384"; });
  // Example with three certificates and digests [sha384, sha256]: certificate 0 gets SHA-384 only,
  // then sha384 is erased and certificates 1 and 2 get SHA-256. With one certificate, that
  // certificate gets both digests.
  if (count >= 2 && sha384 != digests.end()) {
    digests.erase(sha384);
    signers.push_back(Signer{X509StackValue(certificates.get(), 0), DigestNidSet(kNidSHA384)});
    start = 1;
  }
  for (const AutoUString<UTF8>& name : digests) {
    const int nid = ParseMicalgName(name.Range_());
    // The loop starts at 1 when certificate 0 already took SHA-384, so the first certificate never
    // receives the other digests as well.
    for (int i = start; i < count; ++i) signers.push_back(Signer{X509StackValue(certificates.get(), i), DigestNidSet(nid)});
  }
  return signers;
}
