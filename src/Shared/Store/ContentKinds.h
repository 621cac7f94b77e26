#pragma once

#include <cstdint>
#include <optional>

#include "foundation/Exception.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

// The content kinds of Tovrel messages.
using TovrelType = std::uint8_t;
namespace TovrelTypes {
constexpr TovrelType kTovrel = 0;
constexpr TovrelType kTask = 1;
constexpr TovrelType kBaseline = 2;
constexpr TovrelType kAnalysis = 3;
constexpr TovrelType kComputerGroup = 4;
constexpr TovrelType kTovrelStream = 5;
}  // namespace TovrelTypes

class UnknownTovrelType : public DebuggableException {};

// The kind whose name ("Tovrel", "Task", "Baseline", "Analysis", "ComputerGroup", "TovrelStream")
// equals the text ignoring ASCII case; UnknownTovrelType for any other text.
TovrelType TovrelTypeFromName(TextRange name);
std::optional<TovrelType> TryTovrelTypeFromName(TextRange name);

// An action script in the Windows shell action language; the default type of every script.
inline constexpr TextRange kShellScriptType = LiteralRange("application/x-Tovrel-Windows-Shell");
// A content object that is an analysis template.
inline constexpr TextRange kAnalysisTemplateType = LiteralRange("application/x-morvex-analysis-template");
// The script that deletes a Tovrel.
inline constexpr TextRange kTovrelDeleteScript = LiteralRange("tovrel delete");

bool IsAnalysisTemplateType(TextRange type);

// A text of exactly four bytes below 0x80 read as a big-endian number; 0 for any other text.
std::uint32_t FourCharCode(TextRange text);
// The four bytes of a code, most significant first; empty for 0 or when a byte is 0x80 or above.
// Zero bytes inside a non-zero code stay.
ConstData<4> FourCharCodeText(std::uint32_t code);
