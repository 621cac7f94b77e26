#include "Shared/Database/Queries/SignedAdminFields.h"

bool IsSignedAdminField(TextRange name) {
  return name.View() == "DisableLocalOperators" || name.View() == "TokenHMACKey";
}

// This build loads no signing credentials of the server, so every signed field is read and
// written as stored: what the server itself does when it has none.
AutoUString<UTF8> VerifySignedAdminField(DatabaseConnection&, TextRange, TextRange stored) {
  return AutoUString<UTF8>(stored);
}

AutoUString<UTF8> SignAdminField(DatabaseConnection&, TextRange, TextRange contents) {
  return AutoUString<UTF8>(contents);
}

SignedAdminFieldCheck::SignedAdminFieldCheck(DatabaseConnection& connection) : connection_(&connection) {}

AutoUString<UTF8> SignedAdminFieldCheck::Contents(TextRange, TextRange stored) {
  static_cast<void>(connection_);
  return AutoUString<UTF8>(stored);
}
