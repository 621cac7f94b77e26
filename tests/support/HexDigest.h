#pragma once

// The SHA-256 of bytes as 64 lower-case hexadecimal characters, as download items state digests.

#include <openssl/evp.h>

#include <string>

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0x0F];
  }
  return hex;
}
