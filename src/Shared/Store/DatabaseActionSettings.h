#pragma once

#include <cstdint>

#include "Shared/Store/ActionSettings.h"
#include "foundation/DateTime.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseObject;

// One "Tag" field of a stored action.
struct ActionTag {
  AutoUString<UTF8> name;
  std::uint32_t user = 0;
  bool isPrivate = false;
  bool propagationNeeded = true;
  std::uint32_t id = 0;
};

// Fills the settings from the fields of a stored action (one field per setting, "Yes" for true,
// seconds for times) and its locks from the lock-named fields; the reference time starts as the
// default and is replaced by a "ReferenceTime" field. Settings written before version 7 have their
// deadlines converted from the older intervals.
void DatabaseSerializeActionSettings(ActionSettings& settings, DateTime& referenceTime, const DatabaseObject& object,
                                     const DateTime& defaultReferenceTime);

// A "Tag" document. Another root raises ExceptionPL "Error parsing action success criteria.".
ActionTag ReadActionPresetTag(TextRange xml);
