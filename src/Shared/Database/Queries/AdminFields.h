#pragma once

// The deployment-wide values of the table ADMINFIELDS: one row per field name, its contents as
// text. Server settings are the fields named "Z:" followed by the setting's name; the deployment
// masthead is field 0. Every operation runs a statement of its own on the caller's connection.

#include <cstdint>
#include <map>
#include <memory>

#include "foundation/NullOr.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
class Masthead;

// "The requested AdminField ({name}) does not exist in the database."
class NoSuchAdminFieldException : public ExceptionPL {
 public:
  explicit NoSuchAdminFieldException(TextRange name);
};

// Field name to contents, names in byte order.
using AdminFieldMap = std::map<AutoUString<UTF8>, AutoUString<UTF8>>;

// The name of an admin-field number: the admin fields proper (0 to 71 and 125) by their names,
// the server settings (72 to 129 but 125) as "Z:" and the setting's name, the empty text for any
// other number.
AutoUString<UTF8> AdminFieldName(std::int32_t number);

// The first row's contents for the name under the given SQL text (which takes the name as its one
// parameter), null without a row. With `verify` a signed field is checked and unwrapped.
NullOr<AutoUString<UTF8>> ReadAdminFieldRow(DatabaseConnection& connection, TextRange name, TextRange sql,
                                            bool verify);

// Live rows only; a missing field raises NoSuchAdminFieldException.
AutoUString<UTF8> ReadAdminField(DatabaseConnection& connection, TextRange name, bool verify);
AutoUString<UTF8> ReadAdminFieldByNumber(DatabaseConnection& connection, std::int32_t number, bool verify);
// Every row, deleted ones too; signed fields are always checked.
AutoUString<UTF8> ReadAdminFieldIncludingDeleted(DatabaseConnection& connection, TextRange name);
AutoUString<UTF8> ReadAdminFieldIncludingDeletedByNumber(DatabaseConnection& connection, std::int32_t number);
// Live rows only; null when the field is missing.
NullOr<AutoUString<UTF8>> FindAdminField(DatabaseConnection& connection, TextRange name, bool verify);
NullOr<AutoUString<UTF8>> FindAdminFieldByNumber(DatabaseConnection& connection, std::int32_t number, bool verify);

// Every live field; a later row of a name replaces an earlier one.
AdminFieldMap ReadAllAdminFields(DatabaseConnection& connection);
// Every live field named "Z:" and more, under the name without "Z:".
AdminFieldMap ReadServerSettings(DatabaseConnection& connection);

// Stores the contents under the name: through the server's update_adminfields on SQL Server, with
// a merge on DB2 that makes the row live. With `sign` a signed field is stored signed.
void WriteAdminField(DatabaseConnection& connection, TextRange name, TextRange contents, bool sign);
void WriteAdminFieldByNumber(DatabaseConnection& connection, std::int32_t number, TextRange contents, bool sign);

// The deployment masthead of the live field 0, verified as a masthead of the action-site kinds.
std::unique_ptr<Masthead> GetMastheadAdminField(DatabaseConnection& connection);
// The same from field 0 whether or not it is marked deleted.
std::unique_ptr<Masthead> GetMastheadAdminFieldIncludingDeleted(DatabaseConnection& connection);
