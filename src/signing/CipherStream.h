#pragma once

// Encryption of byte streams with a caller's cipher, key and IV, and random bytes.

#include <cstddef>

#include "foundation/Exception.h"
#include "signing/OpenSSLHandles.h"
#include "text/DataStreams.h"
#include "text/TextRange.h"

// A key or IV whose length is not the one the cipher needs; OpenSSL would read past its end.
class InvalidCipherParameters : public ExceptionPL {
 public:
  InvalidCipherParameters();
};

struct CipherParameters {
  const EVP_CIPHER* cipher = nullptr;
  ByteVector key;
  ByteVector iv;
};

// Encrypts (or decrypts) what it receives into the next receiver, with the cipher's default padding.
class SymmetricCipher : public DataReceiver {
 public:
  SymmetricCipher() = default;
  SymmetricCipher(const SymmetricCipher&) = delete;
  SymmetricCipher& operator=(const SymmetricCipher&) = delete;
  ~SymmetricCipher() override = default;

  // Keeps copies of the key and IV; the receiver and cipher are borrowed. InvalidCipherParameters
  // when their lengths do not fit the cipher.
  SymmetricCipher& Init(DataReceiver* next, const EVP_CIPHER* cipher, TextRange key, TextRange iv, bool decrypt);

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  // Finishes the cipher (padding) and ends the next receiver; FlushBIOFailed when decryption finds
  // bad padding.
  void End() override;

 private:
  DataReceiver* next_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  ByteVector key_;
  ByteVector iv_;
  BioChainPtr chain_;  // cipher filter over a writer into next_; made by Begin
  bool decrypt_ = false;
};

ByteVector EncryptBytes(const CipherParameters& parameters, TextRange bytes);

// Bytes from OpenSSL's random generator (RAND_bytesFailed when it fails). The random number below a
// bound is RandomBelow (signing/CryptoRandom.h).
ByteVector RandomBytes(std::size_t count);
