#pragma once

// The two admin fields whose stored contents are S/MIME messages signed by the server. The
// admin-field readers and writers call these when their verify or sign flag is set.

#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;

// "DisableLocalOperators" or "TokenHMACKey", byte for byte (letter case counts).
bool IsSignedAdminField(TextRange name);

// The contents of a signed field read with its verify flag set. Checking needs the server's
// signing credentials; without them the stored text is the contents, as on a server that has none.
AutoUString<UTF8> VerifySignedAdminField(DatabaseConnection& connection, TextRange name, TextRange stored);

// The text to store for a signed field written with its sign flag set; without the server's
// signing credentials, the contents unsigned.
AutoUString<UTF8> SignAdminField(DatabaseConnection& connection, TextRange name, TextRange contents);

// The check of the signed fields during a read of every field: prepared once before the first row.
// A field whose check fails keeps its stored contents.
class SignedAdminFieldCheck {
 public:
  explicit SignedAdminFieldCheck(DatabaseConnection& connection);
  AutoUString<UTF8> Contents(TextRange name, TextRange stored);

 private:
  DatabaseConnection* connection_;
};
