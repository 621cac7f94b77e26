/*
 * Checks SymmetricCipher, a DataReceiver that encrypts or decrypts what it receives and passes the
 * result on, and EncryptBytes, which runs it over a whole range. Output is compared with openssl
 * enc and with itself across every split of the input, while bad padding and wrong key or IV
 * lengths must raise. Init takes the receiver, cipher, key, IV and a decrypt flag, then Begin,
 * Receive and End follow in that order. The last two tests cover RandomBytes and RandomBelow.
 */
#include "signing/CipherStream.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "signing/CryptoRandom.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"
#include "text/Codecs.h"

namespace {

class CipherStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
};

std::string AsString(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fixed 32-byte key and 16-byte IV, the sizes AES-256-CBC needs, so openssl enc can be given the
// same values in hex.
CipherParameters Aes256Cbc() {
  CipherParameters parameters;
  parameters.cipher = EVP_aes_256_cbc();
  for (int i = 0; i < 32; ++i) parameters.key.push_back(static_cast<unsigned char>(i * 7 + 1));
  for (int i = 0; i < 16; ++i) parameters.iv.push_back(static_cast<unsigned char>(0xF0 - i));
  return parameters;
}

// A fixed pattern that changes from byte to byte, so a misplaced or repeated block shows.
std::string Plaintext(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>((i * 131 + 17) & 0xFF);
  return text;
}

}  // namespace

TEST_F(CipherStreamTest, EncryptedBytesDecryptWithOpenSSLEnc) {
  TempDir folder;
  const CipherParameters parameters = Aes256Cbc();
  const std::string key = HexEncodeRange(ByteVectorRange(parameters.key).begin(), ByteVectorRange(parameters.key).end());
  const std::string iv = HexEncodeRange(ByteVectorRange(parameters.iv).begin(), ByteVectorRange(parameters.iv).end());
  // Padding takes sizes 0 and 15 to 16 bytes, 16 to 32, and 100000 to 100016.
  for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string plain = Plaintext(size);
    const ByteVector encrypted = EncryptBytes(parameters, StringRange(plain));
    // PKCS#7 padding: always at least one byte, up to a whole block.
    EXPECT_EQ(encrypted.size(), (size / 16 + 1) * 16);
    const std::string path = folder / "encrypted.bin";
    WriteWholeFile(path, AsString(encrypted));
    // With -K and -iv given in hex, openssl enc uses them as they are and reads no salt header, so
    // the decryption matches only if EncryptBytes writes the bare ciphertext.
    const std::string decrypted =
        RunCommandOutput("openssl enc -d -aes-256-cbc -K " + key + " -iv " + iv + " -in " + ShellQuoted(path));
    EXPECT_EQ(decrypted, plain);
  }
}

TEST_F(CipherStreamTest, EveryCutOfTheStreamGivesTheSameBytesAndDecryptsBack) {
  const CipherParameters parameters = Aes256Cbc();
  const std::string plain = Plaintext(70);
  const ByteVector whole = EncryptBytes(parameters, StringRange(plain));
  // Every split point from 0 to 70, including an empty first or second part, must give the
  // one-shot result.
  for (std::size_t cut = 0; cut <= plain.size(); ++cut) {
    ByteVector encrypted;
    VectorAppender appender(&encrypted);
    SymmetricCipher cipher;
    cipher.Init(&appender, parameters.cipher, ByteVectorRange(parameters.key), ByteVectorRange(parameters.iv), false);
    cipher.Begin();
    cipher.Receive(plain.data(), plain.data() + cut);
    cipher.Receive(plain.data() + cut, plain.data() + plain.size());
    cipher.End();
    EXPECT_EQ(encrypted, whole) << "cut at " << cut;
  }

  ByteVector decrypted;
  VectorAppender appender(&decrypted);
  SymmetricCipher decipher;
  // The last Init argument is true here, which selects decryption.
  decipher.Init(&appender, parameters.cipher, ByteVectorRange(parameters.key), ByteVectorRange(parameters.iv), true);
  const std::string encrypted = AsString(whole);
  decipher.Begin();
  decipher.Receive(encrypted.data(), encrypted.data() + encrypted.size());
  decipher.End();
  EXPECT_EQ(AsString(decrypted), plain);
}

TEST_F(CipherStreamTest, BadPaddingAndWrongParametersRaise) {
  const CipherParameters parameters = Aes256Cbc();
  ByteVector encrypted = EncryptBytes(parameters, LiteralRange("some secret value"));
  // Flipping bits in the last byte damages the padding.
  encrypted.back() ^= 0x55;
  ByteVector out;
  VectorAppender appender(&out);
  SymmetricCipher decipher;
  decipher.Init(&appender, parameters.cipher, ByteVectorRange(parameters.key), ByteVectorRange(parameters.iv), true);
  decipher.Begin();
  decipher.Receive(reinterpret_cast<const char*>(encrypted.data()),
                   reinterpret_cast<const char*>(encrypted.data() + encrypted.size()));
  // The damage shows only at End, where the last block is checked, and is reported as
  // FlushBIOFailed.
  EXPECT_THROW(decipher.End(), FlushBIOFailed);

  const struct {
    const char* what;
    ByteVector key;
    ByteVector iv;
  } kCases[] = {{"short key", ByteVector(16, 1), parameters.iv},
                {"long key", ByteVector(33, 1), parameters.iv},
                {"short iv", parameters.key, ByteVector(8, 1)},
                {"no iv", parameters.key, ByteVector()}};
  // Key and IV must match the cipher's lengths exactly: 16 or 33 bytes is refused for the 32-byte
  // key, as is an 8-byte or empty IV.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CipherParameters wrong{parameters.cipher, c.key, c.iv};
    EXPECT_THROW(EncryptBytes(wrong, LiteralRange("x")), InvalidCipherParameters);
  }
  // A cipher without IV takes an empty one.
  CipherParameters ecb{EVP_aes_128_ecb(), ByteVector(16, 9), ByteVector()};
  // An empty input still gives one whole block of padding.
  EXPECT_EQ(EncryptBytes(ecb, TextRange()).size(), 16u);
}

TEST_F(CipherStreamTest, RandomBytesHaveTheCountAsked) {
  // A count of 0 gives an empty vector.
  EXPECT_TRUE(RandomBytes(0).empty());
  const ByteVector a = RandomBytes(32);
  const ByteVector b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws match, or come out all zero, only with negligible odds.
  EXPECT_NE(a, b);
  EXPECT_NE(a, ByteVector(32, 0));
  EXPECT_EQ(RandomBytes(70000).size(), 70000u);
}

TEST_F(CipherStreamTest, RandomBelowStaysBelowTheBound) {
  // Bounds 0 and 1 both give 0.
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  // The bounds include the largest 32-bit value.
  for (const std::uint32_t bound : {2u, 10u, 2147483647u, 4294967295u}) {
    SCOPED_TRACE(bound);
    for (int i = 0; i < 200; ++i) EXPECT_LT(RandomBelow(bound), bound);
  }
  // Scaled, not stuck: 200 draws below 2 give both values (a miss has odds of 2^-199).
  bool seen[2] = {false, false};
  for (int i = 0; i < 200; ++i) seen[RandomBelow(2)] = true;
  EXPECT_TRUE(seen[0] && seen[1]);
}
