#pragma once

// Digests of bytes as lower-case hexadecimal text, as download items and file lists state them.

#include <openssl/evp.h>

#include <string>

inline std::string HexDigest(const std::string& bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0x0F];
  }
  return hex;
}

// The SHA-256 of bytes as 64 characters.
inline std::string Sha256Hex(const std::string& bytes) { return HexDigest(bytes, EVP_sha256()); }
