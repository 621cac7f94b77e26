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

// Numbers of the commands whose placement or arguments the parsers look at.
namespace ActionCommandNumber {
constexpr std::uint32_t kRun = 13;
constexpr std::uint32_t kWait = 14;
constexpr std::uint32_t kDownload = 17;
constexpr std::uint32_t kContinueIf = 25;
constexpr std::uint32_t kComment = 26;
constexpr std::uint32_t kRestart = 28;
constexpr std::uint32_t kShutdown = 29;
constexpr std::uint32_t kActionLockIndefinite = 30;
constexpr std::uint32_t kActionUnlock = 31;
constexpr std::uint32_t kActionLockUntil = 32;
constexpr std::uint32_t kActionParameterQuery = 36;
constexpr std::uint32_t kDownloadAs = 49;
constexpr std::uint32_t kIf = 51;
constexpr std::uint32_t kElseif = 52;
constexpr std::uint32_t kElse = 53;
constexpr std::uint32_t kEndif = 54;
constexpr std::uint32_t kParameter = 55;
constexpr std::uint32_t kCreateFileUntil = 56;
constexpr std::uint32_t kPrefetch = 57;
constexpr std::uint32_t kBeginPrefetchBlock = 69;
constexpr std::uint32_t kAddNohashPrefetchItem = 70;
constexpr std::uint32_t kAddPrefetchItem = 71;
constexpr std::uint32_t kEndPrefetchBlock = 72;
constexpr std::uint32_t kCollectPrefetchItems = 73;
constexpr std::uint32_t kExecutePrefetchPlugIn = 74;
constexpr std::uint32_t kOverride = 78;
}  // namespace ActionCommandNumber

// The built-in table in lookup order: a command precedes every shorter command that begins it.
const NativeActionCommand* NativeActionCommands();
std::size_t NativeActionCommandCount();

// The first row in use whose text begins `line`, ignoring ASCII case (no word boundary is needed
// after it); null when none does.
const NativeActionCommand* FindNativeCommand(TextRange line);
// The number of the first row whose text is the whole of `text`, ignoring ASCII case.
std::optional<std::uint32_t> NativeCommandNumber(TextRange text);
