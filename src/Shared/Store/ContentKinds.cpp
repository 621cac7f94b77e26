/*
 * Maps Tovrel type names to their numeric kinds by position in a name table. It also packs
 * four-character ASCII text into a 32-bit code and unpacks it again.
 */
#include "Shared/Store/ContentKinds.h"

#include <iterator>

namespace {

// The order must match the TovrelTypes constants, since a name's index is returned as its type:
// "Baseline" at index 2 gives kBaseline.
constexpr TextRange kTovrelTypeNames[] = {
    LiteralRange("Tovrel"),   LiteralRange("Task"),          LiteralRange("Baseline"),
    LiteralRange("Analysis"), LiteralRange("ComputerGroup"), LiteralRange("TovrelStream"),
};

}  // namespace

std::optional<TovrelType> TryTovrelTypeFromName(TextRange name) {
  for (std::size_t i = 0; i < std::size(kTovrelTypeNames); ++i) {
    if (EqualsIgnoreCaseAscii(kTovrelTypeNames[i], name)) return static_cast<TovrelType>(i);
  }
  return std::nullopt;
}

TovrelType TovrelTypeFromName(TextRange name) {
  const std::optional<TovrelType> type = TryTovrelTypeFromName(name);
  if (!type) throw UnknownTovrelType();
  return *type;
}

bool IsAnalysisTemplateType(TextRange type) { return EqualsIgnoreCaseAscii(type, kAnalysisTemplateType); }

std::uint32_t FourCharCode(TextRange text) {
  if (text.size() != 4) return 0;
  std::uint32_t code = 0;
  for (const char c : text.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return 0;
    // Each byte shifts in from the right, so "ABCD" gives 0x41424344.
    code = (code << 8) | byte;
  }
  return code;
}

ConstData<4> FourCharCodeText(std::uint32_t code) {
  ConstData<4> text;
  if (code == 0) return text;
  char bytes[4];
  for (int i = 0; i < 4; ++i) {
    // Byte i comes from bit 24 - 8i, so 0x41424344 gives "ABCD"; one high byte at any position
    // gives up the whole text.
    const auto byte = static_cast<unsigned char>(code >> (24 - 8 * i));
    if (byte >= 0x80) return text;
    bytes[i] = static_cast<char>(byte);
  }
  text.Assign(TextRange(bytes, bytes + 4));
  return text;
}
