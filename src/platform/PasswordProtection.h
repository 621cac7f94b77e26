#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "platform/WindowsError.h"
#include "text/AutoUString.h"

// Machine-bound protection of stored secrets (passwords in the registry, proxy passwords held in
// memory). Data is sealed with AES-256-GCM under a random 32-byte key kept in the file named by
// OSTREL_MACHINE_KEY (default /etc/ostrel/machine.key, mode 0600, made on first protection), so only
// this machine can open it again. Failures raise Windows::Error: code 13 (invalid data) for a
// sealed text made with another key or damaged on the way.
std::vector<unsigned char> ProtectData(TextRange bytes, TextRange16 description = TextRange16(),
                                       const std::vector<unsigned char>* entropy = nullptr,
                                       std::uint32_t flags = 0);
std::vector<unsigned char> UnprotectData(TextRange bytes, const std::vector<unsigned char>* entropy = nullptr,
                                         std::uint32_t flags = 0);
// The file of this machine's key, as OSTREL_MACHINE_KEY names it now.
std::string MachineKeyFile();

// The key file is there but holds no key: it is not a regular file of exactly the key's 32 bytes (a
// folder, an empty or cut-off file). Code 13 like a sealed text that the key does not open, but of
// its own kind, so that a caller never blames the sealed text for a key that cannot be read.
class MachineKeyNotAKey : public Windows::Error {
 public:
  MachineKeyNotAKey() noexcept : Windows::Error(13) {}
};

namespace textobfuscator {

class LegacyObfuscationException : public ExceptionPL {
 public:
  LegacyObfuscationException() : ExceptionPL(LiteralRange("Impossible to obfuscate legacy obfusctaed password")) {}
};

// A protected text starts with this marker, followed by the Base64 text of the sealed bytes.
inline constexpr char kProtectedMarker[] = "{ostrel-sealed:1}";

bool IsObfuscated(TextRange text);
// The protected form; a protected text comes back unchanged.
AutoUString<UTF8> Obfuscate(TextRange text);
// The plain text; a text that is not protected comes back unchanged.
AutoUString<UTF8> Deobfuscate(TextRange text);

}  // namespace textobfuscator
