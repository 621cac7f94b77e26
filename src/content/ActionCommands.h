#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/Version.h"
#include "text/TextRange.h"

// One command of the action-script language that clients understand natively.
struct NativeActionCommand {
  TextRange text;  // lower case; may hold blanks
  std::uint32_t number;
  std::uint8_t inUse;
  std::uint8_t flagA;
  std::uint8_t flagB;
  Version minimumVersion;
};

// The built-in table in lookup order: a command precedes every shorter command that begins it.
const NativeActionCommand* NativeActionCommands();
std::size_t NativeActionCommandCount();

// The first row in use whose text begins `line`, ignoring ASCII case (no word boundary is needed
// after it); null when none does.
const NativeActionCommand* FindNativeCommand(TextRange line);
// The number of the first row whose text is the whole of `text`, ignoring ASCII case.
std::optional<std::uint32_t> NativeCommandNumber(TextRange text);
