#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// A field-list text that the XML reader could not parse; the message is the reader's own
// ("expected <", "unexpected end of data", ...).
class XMLFieldListParseError : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// The type number of a field name; 0 for a name outside the fixed table. Names match byte for
// byte, except the three "MIME_" names, which match in any letter case.
std::int32_t FieldTypeFromName(TextRange name);

// One typed, numbered field of a stored object.
struct DatabaseObjectField {
  DatabaseObjectField(TextRange fieldName, std::uint32_t fieldNumber, TextRange fieldContents);

  std::int32_t type = 0;
  std::uint32_t number = 0;
  AutoUString<UTF8> name;
  AutoUString<UTF8> contents;
};

// A stored content object: the members of its database row and its ordered list of fields.
// `fields` may be appended to directly; any other change goes through the calls below, which keep
// a look-up of the fields by name once there are many, so that reading a message with many header
// lines stays linear.
class DatabaseObject {
 public:
  static constexpr std::int32_t kPropertyContentType = 5;

  // The contents of the first field with exactly this name and number, valid while the object is
  // unchanged; an empty range with no data when there is none.
  TextRange GetField(TextRange fieldName, std::uint32_t fieldNumber) const;
  // Appends a field numbered one above the highest number the name has so far (1 for a new name).
  void AddField(TextRange fieldName, TextRange fieldContents);
  // Appends a field with exactly this number; an existing field of the same name and number stays.
  void AddField(TextRange fieldName, TextRange fieldContents, std::uint32_t fieldNumber);
  // Replaces the contents of the name's field number 0, or appends one. "Name" also sets `name`.
  void SetField(TextRange fieldName, TextRange fieldContents);
  void ClearFields();

  bool IsPropertyOverride() const;
  bool IsProperty() const;

  // The XML form of a field list (the `Fields` column of the server's object table).
  static AutoUString<UTF8> WriteXML(const std::vector<DatabaseObjectField>& fieldList);
  // Appends the fields of an XML text to the list. A text without elements, or a field element with
  // fewer than three children, raises ExceptionPL "DatabaseObject Error: Invalid XML field"; text
  // the XML reader refuses raises XMLFieldListParseError.
  static void ReadXML(std::vector<DatabaseObjectField>& fieldList, TextRange text);

  std::int32_t siteID = 0;
  std::uint8_t isTovrel = 0;
  std::int32_t contentType = 0;
  std::int32_t parentID = 0;
  std::int32_t id = 0;
  std::int64_t creationTime = 0;  // microseconds since 1970-01-01 00:00:00 UTC
  AutoUString<UTF8> userName;
  AutoUString<UTF8> siteName;
  AutoUString<UTF8> name;
  ManyVersion firstVersion;
  ManyVersion latestVersion;
  std::vector<DatabaseObjectField> fields;

 private:
  struct FieldIndex;
  // Built on demand from `fields`; a copy starts without one and builds its own.
  struct FieldIndexHolder {
    FieldIndexHolder();
    FieldIndexHolder(const FieldIndexHolder&);
    FieldIndexHolder(FieldIndexHolder&&) noexcept;
    FieldIndexHolder& operator=(const FieldIndexHolder&);
    FieldIndexHolder& operator=(FieldIndexHolder&&) noexcept;
    ~FieldIndexHolder();
    std::unique_ptr<FieldIndex> index;
  };
  // The look-up brought up to date with `fields`, or null while there are few fields.
  FieldIndex* Index();
  FieldIndexHolder index_;
};
