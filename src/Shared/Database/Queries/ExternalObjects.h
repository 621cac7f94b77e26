#pragma once

// Content objects of sites from outside the server, kept in the server database: one row of
// EXTERNAL_OBJECT_DEFS per version, the version given out by update_objectManyVersion, and the kind
// of each content object in CONTENT_TYPES. The reads of the latest version live in SiteObjects.h.

#include <cstdint>

#include "foundation/Exception.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class ContentObject;
class DatabaseConnection;
class DatabaseObject;

// Content whose signature did not verify against its site's masthead is never stored: the server
// would hand it to its computers as if the site had published it.
class UnverifiedContentRefused : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Writes a new version of the object in one transaction: its version, its row and, for a content
// object, its kind. Returns the version the database gave it. Texts longer than their columns
// raise ODBCException before anything is sent; database failures raise the ODBC exceptions and
// roll everything back.
ManyVersion WriteExternalObject(DatabaseConnection& connection, const DatabaseObject& object);

// The writer that the content digest reader calls: refuses (UnverifiedContentRefused) an object
// whose signature was not verified against its site's masthead, else WriteExternalObject.
void WriteVerifiedExternalObject(DatabaseConnection& connection, const DatabaseObject& object,
                                 const ContentObject& built);

// Registers the kind of a content object (is-Tovrel set) unless CONTENT_TYPES has it already.
void RegisterContentType(DatabaseConnection& connection, const DatabaseObject& object);
bool HasContentType(DatabaseConnection& connection, std::int32_t id, std::int32_t siteID);
void InsertContentType(DatabaseConnection& connection, std::int32_t id, std::int32_t siteID, std::uint8_t type);
// The type named by the object's "Tovrel Type" field (ASCII case ignored); 0 when there is none or
// it names no type.
std::uint8_t TovrelTypeOfObject(const DatabaseObject& object);
