#pragma once

// The two admin fields whose stored contents are S/MIME messages signed by the server,
// "DisableLocalOperators" and "TokenHMACKey". The admin-field readers check and unwrap them when
// their verify flag is set, the writers sign them when their sign flag is set. All of it only when
// the server has signing credentials; without them the fields are read and written as stored, and
// a read says that it was not checked.

#include <memory>

#include "foundation/Exception.h"
#include "foundation/NullOr.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
class SigningCredentials;

// "The requested AdminField ({name}) has been modified without authorization: {reason}"
class AdminFieldInvalidSignatureException : public ExceptionPL {
 public:
  AdminFieldInvalidSignatureException(TextRange name, TextRange reason);
};

// The server's signing certificate signs with a digest weaker than SHA-256, so nothing it signs
// could be trusted.
class AdminFieldSigningDigestTooWeak : public ExceptionPL {
 public:
  explicit AdminFieldSigningDigestTooWeak(TextRange name);
};

// "DisableLocalOperators" or "TokenHMACKey", byte for byte (letter case counts).
bool IsSignedAdminField(TextRange name);

// The contents of a signed field and whether its signature was checked (false: the server has no
// signing credentials and the contents are the stored text).
struct CheckedAdminField {
  AutoUString<UTF8> contents;
  bool verified = false;
};
CheckedAdminField CheckSignedAdminField(DatabaseConnection& connection, TextRange name, TextRange stored);

// The contents of a signed field read with its verify flag set: CheckSignedAdminField's contents.
// AdminFieldInvalidSignatureException when no allowed signer signed it; a failure to build the
// credentials (no masthead, no key) passes as raised.
AutoUString<UTF8> VerifySignedAdminField(DatabaseConnection& connection, TextRange name, TextRange stored);

// The signed text of the stored message under the credentials; AdminFieldInvalidSignatureException
// for a signature that is not authorized, other failures as raised.
AutoUString<UTF8> CheckAdminFieldSignature(const SigningCredentials& credentials, TextRange name, TextRange stored);

// The text to store for a signed field written with its sign flag set: the contents signed with the
// server's credentials, with the digest of the signing certificate's own signature. Without
// credentials the contents unsigned. With credentials every failure raises (also
// AdminFieldSigningDigestTooWeak), so that nothing is written.
AutoUString<UTF8> SignAdminField(DatabaseConnection& connection, TextRange name, TextRange contents);

// The check of the signed fields during a read of every field, prepared once before the first row.
class SignedAdminFieldCheck {
 public:
  explicit SignedAdminFieldCheck(DatabaseConnection& connection);
  ~SignedAdminFieldCheck();
  // The contents of a signed field; null for one whose check failed, which is logged as critical and
  // left out of the read.
  NullOr<AutoUString<UTF8>> Contents(TextRange name, TextRange stored);

 private:
  std::unique_ptr<SigningCredentials> credentials_;  // none without signing credentials
};
