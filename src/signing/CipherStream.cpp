/*
 * Wraps an OpenSSL cipher filter as a DataReceiver. Init checks and copies the parameters. Begin
 * builds a cipher BIO that writes into the next receiver, Receive pushes bytes through it, and End
 * flushes the last block. The calls must come in the order Init, Begin, Receive, End, since next_
 * and chain_ are only set by the first two. EncryptBytes runs that order once into a vector.
 */
#include "signing/CipherStream.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "signing/BIOWrappers.h"
#include "signing/OpenSSLError.h"

InvalidCipherParameters::InvalidCipherParameters()
    : ExceptionPL(LiteralRange("The key or IV length does not match the cipher.")) {}

SymmetricCipher& SymmetricCipher::Init(DataReceiver* next, const EVP_CIPHER* cipher, TextRange key, TextRange iv,
                                       bool decrypt) {
  // BIO_set_cipher takes the key and IV as bare pointers of the cipher's lengths, so for
  // AES-128-CBC both must be exactly 16 bytes.
  if (!cipher || key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) ||
      iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    throw InvalidCipherParameters();
  }
  next_ = next;
  cipher_ = cipher;
  key_.assign(key.begin(), key.end());
  iv_.assign(iv.begin(), iv.end());
  decrypt_ = decrypt;
  return *this;
}

void SymmetricCipher::Begin() {
  BioPtr writer = NewDataWriterBIO(*next_);
  BioChainPtr cipherBio(NewBIO(BIO_f_cipher()).release());
  chain_ = std::move(cipherBio);
  // A cipher with IV length 0 gets a null IV; the last argument is 1 to encrypt and 0 to decrypt.
  if (BIO_set_cipher(chain_.get(), cipher_, key_.data(), iv_.empty() ? nullptr : iv_.data(), decrypt_ ? 0 : 1) <= 0) {
    throw NewBIOFailed();
  }
  // The writer joins the chain only after set-up succeeded; if BIO_set_cipher fails, writer still
  // owns it and frees it.
  BIO_push(chain_.get(), writer.release());
  next_->Begin();
}

void SymmetricCipher::Receive(const char* begin, const char* end) { WriteToBIO(chain_.get(), TextRange(begin, end)); }

void SymmetricCipher::End() {
  FlushBIO(chain_.get());
  next_->End();
}

ByteVector EncryptBytes(const CipherParameters& parameters, TextRange bytes) {
  ByteVector encrypted;
  VectorAppender appender(&encrypted);
  SymmetricCipher cipher;
  cipher.Init(&appender, parameters.cipher, ByteVectorRange(parameters.key), ByteVectorRange(parameters.iv), false);
  cipher.Begin();
  cipher.Receive(bytes.begin(), bytes.end());
  cipher.End();
  return encrypted;
}

ByteVector RandomBytes(std::size_t count) {
  ByteVector bytes(count);
  unsigned char none = 0;
  std::size_t done = 0;
  do {
    const int piece = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    // For count 0 the loop still runs once and asks for 0 bytes into a local byte, so a failing
    // generator raises even then. Larger counts go in pieces of at most INT_MAX, because
    // RAND_bytes takes an int length.
    if (RAND_bytes(count == 0 ? &none : bytes.data() + done, piece) != 1) throw RAND_bytesFailed();
    done += static_cast<std::size_t>(piece);
  } while (done < count);
  return bytes;
}
