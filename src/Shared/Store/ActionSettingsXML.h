#pragma once

#include <optional>

#include "Shared/Store/ActionSettings.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class XMLElement;

// An "ActionSettings" document (current form) or an "ActionPreset" one (older form). The text is
// read with the XML library first and, when that fails in parsing or reading, once more with the
// system's own reader, whose error is the one raised. Another root, or an "ActionSettings" root
// without "Settings", raises ExceptionPL "Failed to parse action settings.".
ActionSettings ParseActionSettings(TextRange xml);
// The current form only, with the root's "ContentID" attribute (empty when absent).
ActionSettings ParseActionSettingsWithContentID(TextRange xml, AutoUString<UTF8>& contentID);

// Fills the record from every child of `element` named `name` and its locks from the children named
// `name` followed by "Locks".
void ReadActionSettings(const XMLElement& element, TextRange name, ActionSettings& settings);
// The older form: the children of the first child of an "ActionPreset" element.
void ReadActionPresetSettings(const XMLElement& preset, ActionSettings& settings);
void ReadSettingsLocks(const XMLElement& element, SettingsLocks& locks);

// A default record filled by ReadActionSettings when the element has a child of that name; absent
// otherwise. An error of ReadActionSettings leaves the holder as it was.
void ReadOptionalActionSettings(const XMLElement& element, TextRange name, std::optional<ActionSettings>& settings);
// The name the server's content readers know it by.
inline void ReadOptionalSettings(const XMLElement& element, TextRange name, std::optional<ActionSettings>& settings) {
  ReadOptionalActionSettings(element, name, settings);
}
