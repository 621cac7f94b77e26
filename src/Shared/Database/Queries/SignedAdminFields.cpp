/*
 * Checks and produces the server's signature on the signed admin fields. Each entry point first
 * asks HasServerSigningCredentials; only when the server has them are credentials built from the
 * masthead field and the key file. Reads go through CheckAdminFieldSignature, which reports an
 * unauthorized signer as AdminFieldInvalidSignatureException. SignAdminField refuses a weak
 * certificate digest or a mismatched key before it signs. SignedAdminFieldCheck builds the
 * credentials once for a read of every field, and turns each failed field into a logged null
 * instead of an exception.
 */
#include "Shared/Database/Queries/SignedAdminFields.h"

#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/ServerSigningCredentials.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "platform/FileLocation.h"
#include "platform/Logging.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/PKCS7Verify.h"
#include "signing/SignedMessageWriter.h"
#include "signing/X509Certificates.h"

namespace {

// Each call reads the masthead and builds new credentials, so every single-field check or
// signature pays that cost again; SignedAdminFieldCheck pays it once per full read.
std::unique_ptr<SigningCredentials> LoadServerCredentials(DatabaseConnection& connection) {
  // The masthead field is not a signed one: reading it does not come back here.
  const std::unique_ptr<Masthead> masthead = GetMastheadAdminField(connection);
  return std::make_unique<SigningCredentials>(connection, ServerSigningKeyLocation(), *masthead);
}

// Any other NID counts as weak, SHA-1 and MD5 included, so SignAdminField raises for a certificate
// signed with them.
bool IsStrongSignatureDigest(int nid) { return nid == kNidSHA256 || nid == kNidSHA384 || nid == kNidSHA512; }

}  // namespace

AdminFieldInvalidSignatureException::AdminFieldInvalidSignatureException(TextRange name, TextRange reason)
    : ExceptionPL(Format2("The requested AdminField ({name}) has been modified without authorization: {reason}", name,
                          reason)) {}

AdminFieldSigningDigestTooWeak::AdminFieldSigningDigestTooWeak(TextRange name)
    : ExceptionPL(Format1("The AdminField ({name}) is not signed: the server signing certificate uses a digest "
                          "weaker than SHA-256.",
                          name)) {}

bool IsSignedAdminField(TextRange name) {
  return name.View() == "DisableLocalOperators" || name.View() == "TokenHMACKey";
}

CheckedAdminField CheckSignedAdminField(DatabaseConnection& connection, TextRange name, TextRange stored) {
  // Without credentials the stored text passes through unchanged with verified false, and the
  // process-wide critical note is written once.
  if (!HasServerSigningCredentials(connection)) {
    NoteUnverifiedSignedData();
    return CheckedAdminField{AutoUString<UTF8>(stored), false};
  }
  const std::unique_ptr<SigningCredentials> credentials = LoadServerCredentials(connection);
  return CheckedAdminField{CheckAdminFieldSignature(*credentials, name, stored), true};
}

AutoUString<UTF8> VerifySignedAdminField(DatabaseConnection& connection, TextRange name, TextRange stored) {
  return std::move(CheckSignedAdminField(connection, name, stored).contents);
}

AutoUString<UTF8> CheckAdminFieldSignature(const SigningCredentials& credentials, TextRange name, TextRange stored) {
  try {
    // Only NoAuthorizedSignature is renamed, and its text becomes the reason in the message; a
    // parse failure or NoVerifiedSignature passes out as raised.
    return VerifySecureData(credentials, stored);
  } catch (const NoAuthorizedSignature& refusal) {
    throw AdminFieldInvalidSignatureException(name, refusal.Text());
  }
}

AutoUString<UTF8> SignAdminField(DatabaseConnection& connection, TextRange name, TextRange contents) {
  if (!HasServerSigningCredentials(connection)) return AutoUString<UTF8>(contents);
  const std::unique_ptr<SigningCredentials> credentials = LoadServerCredentials(connection);
  // The field is signed with the digest of the certificate's own signature: a certificate signed
  // with SHA-256 gives a SHA-256 field signature.
  const int digest = GetCertificateSignatureDigestNID(credentials->Certificate());
  if (!IsStrongSignatureDigest(digest)) throw AdminFieldSigningDigestTooWeak(name);
  // A key of another certificate would store a signature that no read accepts.
  CheckPrivateKey(credentials->Certificate(), credentials->PrivateKey());
  return MakeSignedMessageBy(contents, credentials->Certificate(), credentials->PrivateKey(), nullptr, TextRange(),
                             false, DigestNidSet(digest), nullptr);
}

SignedAdminFieldCheck::SignedAdminFieldCheck(DatabaseConnection& connection) {
  // credentials_ stays null without signing credentials, and Contents then hands back every stored
  // text unchecked.
  if (HasServerSigningCredentials(connection)) credentials_ = LoadServerCredentials(connection);
}

SignedAdminFieldCheck::~SignedAdminFieldCheck() = default;

NullOr<AutoUString<UTF8>> SignedAdminFieldCheck::Contents(TextRange name, TextRange stored) {
  if (!credentials_) {
    NoteUnverifiedSignedData();
    return NullOr<AutoUString<UTF8>>(AutoUString<UTF8>(stored));
  }
  try {
    return NullOr<AutoUString<UTF8>>(CheckAdminFieldSignature(*credentials_, name, stored));
  } catch (...) {
    const TextRange level = LiteralRange("critical");
    if (IsLogLevelEnabled(level)) {
      const AutoUString<UTF8> reason = DescribeCurrentException();
      LogStatement(level) << Format2("The AdminField ({name}) fails its signature check and is left out: {reason}",
                                     name, reason.Range_());
    }
    return NullOr<AutoUString<UTF8>>();
  }
}
