/*
 * Checks the digest layer against the openssl command-line tool and against fixed known answers.
 * It covers file hashing at sizes around 65536 and at one large size, feeding a receiver in two
 * pieces at every cut point, the size and algorithm rules of OpenSSLHashValue, mapping between
 * names and NIDs, the supported algorithm lists with ParseHashSpec, DigestNidSet ordering and
 * FileHashTriple. The DigestsTest fixture starts OpenSSL once for its suite. The last test runs in
 * a fresh process to show that asking for a digest before start-up throws. Helpers make
 * reproducible pseudo-random files and read the first line a shell command prints.
 */
#include "signing/Digests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/FileLocation.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "support/TempDir.h"

namespace {

class DigestsTest : public ::testing::Test {
 protected:
  // Runs once, before the first DigestsTest case; the death test at the end shows that digest
  // objects throw when start-up has not run.
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
};

// Bytes of a seeded generator, so a failing case can be rebuilt.
std::string PseudoRandomBytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes for the same size on every run, so a file that fails can be
  // made again exactly.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Each generator word is cut to its low byte, so any byte value from 0 to 255 can appear,
  // embedded zeros included; the string is sized up front for that reason.
  for (char& b : bytes) b = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string FirstLineOfCommand(const std::string& command) {
  std::string line;
  // If popen fails the result stays empty, and only up to 511 characters of the first line are
  // kept.
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, pipe)) line = buffer;
    pclose(pipe);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string OpenSSLDgstHex(const std::string& algorithm, const std::string& path) {
  // With -r, openssl prints the digest first and the file name after a space, so the text before
  // the first space is the hex digest.
  const std::string line = FirstLineOfCommand("openssl dgst -" + algorithm + " -r '" + path + "'");
  // When the command printed nothing, find returns npos and substr(0, npos) gives an empty string,
  // so the comparison fails instead of crashing.
  return line.substr(0, line.find(' '));
}

// Builds bytes from ints so values such as 0x00 and 0xAB can be written without string escapes.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int v : values) bytes += static_cast<char>(v);
  return bytes;
}

}  // namespace

TEST_F(DigestsTest, FileDigestsEqualOpenSSLsAndOneReadGivesAllThree) {
  TempDir folder;
  const struct {
    std::size_t size;
  } kSizes[] = {{0}, {1}, {65535}, {65536}, {65537}, {(std::size_t{24} << 20) + 7}};
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.size);
    const std::string path = folder / ("file" + std::to_string(c.size));
    // The size doubles as the seed, so each file gets its own content.
    WriteWholeFile(path, PseudoRandomBytes(c.size, static_cast<unsigned>(c.size)));
    const FileLocation file{std::string_view(path)};

    HashSet hashes;
    // The NIDs are given out of order; one call fills a receiver for each of the three algorithms
    // in the set.
    HashFileMulti(file, DigestNidSet(kNidSHA512, kNidSHA1, kNidSHA256), hashes);
    EXPECT_EQ(hashes.GetReceiver(kNidSHA1)->GetHash().ToHex(), OpenSSLDgstHex("sha1", path));
    EXPECT_EQ(hashes.GetReceiver(kNidSHA256)->GetHash().ToHex(), OpenSSLDgstHex("sha256", path));
    EXPECT_EQ(hashes.GetReceiver(kNidSHA512)->GetHash().ToHex(), OpenSSLDgstHex("sha512", path));
    // SHA-384 was not in the set, so GetReceiver has no receiver for it and returns nullptr.
    EXPECT_EQ(hashes.GetReceiver(kNidSHA384), nullptr);

    // The single-digest path must agree with the receiver filled by the multi-digest path for the
    // same file.
    const OpenSSLHashValue single = HashFile(file, GetSHA256Digest());
    EXPECT_TRUE(single.Equals(hashes.GetReceiver(kNidSHA256)->GetHash()));
    EXPECT_EQ(single.Algorithm(), kNidSHA256);
    // SHA-256 gives 32 bytes (256 bits).
    EXPECT_EQ(single.Length(), 32u);
  }
}

TEST_F(DigestsTest, EveryCutOfTheStreamGivesTheSameDigest) {
  // 300 bytes gives 301 cuts, from an empty first piece (cut 0) to an empty second piece (cut
  // 300).
  const std::string in = PseudoRandomBytes(300, 7);
  const std::string expected = HashBytes(StringRange(in), GetSHA1Digest()).ToHex();
  OpenSSLHashReceiver receiver(GetSHA1Digest());
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    // One receiver is reused for every cut, so Begin must reset all state; anything left over from
    // the previous round would show up as a wrong digest.
    receiver.Begin();
    receiver.Receive(in.data(), in.data() + cut);
    receiver.Receive(in.data() + cut, in.data() + in.size());
    receiver.End();
    EXPECT_EQ(receiver.GetHash().ToHex(), expected) << "cut at " << cut;
    // Reading GetHash a second time must return the stored value, not finish the digest again.
    EXPECT_EQ(receiver.GetHash().ToHex(), expected) << "a second read gives the stored value";
  }
  // Fixed known answers: MD5 of "abc", and SHA-224 of empty input (an empty TextRange).
  EXPECT_EQ(HashBytes(LiteralRange("abc"), GetMD5Digest()).ToHex(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HashBytes(TextRange(), GetDigestByNID(kNidSHA224)).ToHex(),
            "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST_F(DigestsTest, ReceiverWithoutDigestFailsAtBegin) {
  OpenSSLHashReceiver receiver;
  // InitByNID takes the number without complaint; the failure only appears at Begin, when the
  // digest BIO is created.
  receiver.InitByNID(794);
  EXPECT_THROW(receiver.Begin(), NewDigestBIOFailed);
  // NID 0 has no digest and gives nullptr instead of throwing.
  EXPECT_EQ(GetDigestByNID(0), nullptr);
}

TEST_F(DigestsTest, HashValueRules) {
  const std::string sixtyFive(65, 'x');
  // A 65-byte value is not stored: the length becomes 0 and ToHex gives an empty string, but the
  // algorithm is kept.
  const OpenSSLHashValue tooLong(StringRange(sixtyFive), kNidSHA256);
  EXPECT_EQ(tooLong.Length(), 0u);
  EXPECT_EQ(tooLong.Algorithm(), kNidSHA256);
  EXPECT_EQ(tooLong.ToHex(), "");

  const OpenSSLHashValue emptyA(TextRange(), kNidSHA1), emptyB(TextRange(), kNidSHA1);
  // Two empty values never compare equal, even when they carry the same algorithm.
  EXPECT_FALSE(emptyA.Equals(emptyB));

  const std::string bytes = Bytes({0x00, 0xAB, 0x7F});
  const OpenSSLHashValue a(StringRange(bytes), kNidSHA1), b(StringRange(bytes), kNidSHA1);
  EXPECT_TRUE(a.Equals(b));
  // The same bytes under a different algorithm do not compare equal.
  EXPECT_FALSE(a.Equals(OpenSSLHashValue(StringRange(bytes), kNidSHA256)));
  // The hex is lowercase and keeps the leading zero byte as "00".
  EXPECT_EQ(a.ToHex(), "00ab7f");
  EXPECT_EQ(a.ToHexText().Str(), "00ab7f");

  // Algorithm names are matched ignoring case and with an optional hyphen, so "Sha-384" works.
  EXPECT_EQ(OpenSSLHashValue::FromAlgorithmName(StringRange(bytes), LiteralRange("Sha-384")).Algorithm(), kNidSHA384);
  try {
    // An unknown name turns into NID 0, which then fails the algorithm check; that is why the
    // message shows "(0)".
    OpenSSLHashValue::FromAlgorithmName(StringRange(bytes), LiteralRange("sha3-256"));
    ADD_FAILURE() << "nothing raised";
  } catch (const OpenSSLBadHashValueAlgorithm& error) {
    EXPECT_STREQ(error.what(), "Bad OpenSSLHashValue algorithm NID (0)");
  }
  // A NID that is not a hash algorithm is refused at construction.
  EXPECT_THROW(OpenSSLHashValue(794), OpenSSLBadHashValueAlgorithm);
  try {
    // A default-constructed value has no algorithm, and asking for it throws instead of returning
    // 0.
    OpenSSLHashValue().Algorithm();
    ADD_FAILURE() << "nothing raised";
  } catch (const OpenSSLNoAlgorithm& error) {
    EXPECT_STREQ(error.what(), "No algorithm specified in OpenSSLHashValue.");
  }
}

TEST(DigestNamesTest, MicalgNames) {
  const struct {
    const char* name;
    int nid;
  } kCases[] = {
      {"sha1", 64},       {"SHA-256", 672},   {"sha256", 672},    {"RSA-SHA256", 672}, {"pgp-sha1", 64},
      {"sha-224", 675},   {"SHA384", 673},    {"Sha-512", 674},   {"md5", 4},          {"MD5", 4},
      {"rsa-md5", 4},     {"sha", 0},         {"sha-", 0},        {"sha2", 0},         {"sha1 ", 0},
      {"sha3-256", 0},    {"", 0},            {"pgp-", 0},        {"rsa-sha-1", 64},   {"sha--1", 0},
      {"pgp-rsa-sha1", 0}, {"md5x", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMicalgName(CStringRange(c.name)), c.nid);
    // IsKnownDigestName must agree with ParseMicalgName returning a nonzero NID.
    EXPECT_EQ(IsKnownDigestName(CStringRange(c.name)), c.nid != 0);
  }
}

TEST(DigestNamesTest, NamesOfNidsAndSignatureDigests) {
  // DigestNameFromNID returns lowercase short names.
  EXPECT_EQ(DigestNameFromNID(675).Str(), "sha224");
  EXPECT_EQ(DigestNameFromNID(4).Str(), "md5");
  try {
    // A NID outside the hash algorithms throws, and the message includes the number.
    DigestNameFromNID(65);
    ADD_FAILURE() << "nothing raised";
  } catch (const InvalidHashAlgorithmNID& error) {
    EXPECT_STREQ(error.what(), "Invalid hash algorithm NID (65)");
  }
  EXPECT_TRUE(IsValidHashAlgorithmNID(674));
  EXPECT_FALSE(IsValidHashAlgorithmNID(65));

  const struct {
    int signature;
    int digest;
  } kSignatures[] = {
      {65, 64},    // sha1WithRSAEncryption
      {113, 64},   // dsaWithSHA1
      {416, 64},   // ecdsa-with-SHA1
      {70, 64},    // dsaWithSHA1 (OIW)
      {115, 64},   // sha1WithRSA (OIW)
      {7, 0},      // md2WithRSAEncryption
      {8, 0},      // md5WithRSAEncryption
      {396, 0},    // md4WithRSAEncryption
      {104, 0},    // md5WithRSA (OIW)
      {668, 672},  // sha256WithRSAEncryption
      {669, 673},  // sha384WithRSAEncryption
      {794, 794},  // ecdsa-with-SHA256 passes unchanged
      {0, 0},
  };
  for (const auto& c : kSignatures) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(DigestOfSignatureAlgorithm(c.signature), c.digest);
  }
}

TEST(DigestNamesTest, SupportedAlgorithmListsAndHashSpecs) {
  // Instance returns a shared singleton, so every caller sees the same lists.
  SupportedDigestAlgorithms& algorithms = SupportedDigestAlgorithms::Instance();
  const auto download = algorithms.DownloadAlgorithms();
  // The download list runs sha512, sha256, sha1, and its index is the position that ParseHashSpec
  // stores.
  ASSERT_EQ(download.size(), 3u);
  EXPECT_EQ(download[0].Str(), "sha512");
  EXPECT_EQ(download[1].Str(), "sha256");
  EXPECT_EQ(download[2].Str(), "sha1");
  EXPECT_EQ(algorithms.SignatureAlgorithms().size(), 2u);
  // Only sha256 and sha384 are signature algorithms; they are matched ignoring case, and an empty
  // name is refused.
  EXPECT_TRUE(algorithms.IsSignatureAlgorithm(LiteralRange("SHA256")));
  EXPECT_TRUE(algorithms.IsSignatureAlgorithm(LiteralRange("sha384")));
  EXPECT_FALSE(algorithms.IsSignatureAlgorithm(LiteralRange("sha512")));
  EXPECT_FALSE(algorithms.IsSignatureAlgorithm(TextRange()));

  SupportedDigestAlgorithms::List list;
  try {
    SupportedDigestAlgorithms::Add(list, LiteralRange("sha3-512"));
    ADD_FAILURE() << "nothing raised";
  } catch (const InvalidHashAlgorithmName& error) {
    EXPECT_STREQ(error.what(), "Invalid hash algorithm name (sha3-512)");
  }
  // A failed Add leaves the list unchanged.
  EXPECT_TRUE(list.empty());

  // ~0u is UINT_MAX. It stands for "no position yet", and where it is also the expected stored
  // value the position must stay unchanged.
  constexpr unsigned kAny = ~0u;
  const struct {
    const char* specText;
    bool preferEarlier;
    unsigned position;
    bool accepted;
    unsigned stored;
  } kSpecs[] = {
      {"SHA256 :abcd", true, 1, false, 1},  // position 1 is not below 1
      {"SHA256 :abcd", true, 2, true, 1},
      {"sha512:x", true, kAny, true, 0},
      {"  sha1  :  x  ", true, kAny, true, 2},
      {"sha1", true, kAny, true, 2},  // no value: the algorithm alone decides
      {"sha1:x", false, 2, true, 2},  // at or after the position
      {"sha256:x", false, 2, false, 2},
      {"sha384:x", true, kAny, false, kAny},  // not on the download list
      {"md5:x", true, kAny, false, kAny},
      {":abcd", true, kAny, false, kAny},
      {"", true, kAny, false, kAny},
      {"SHA-256:x", true, kAny, false, kAny},  // list names are compared as written
  };
  for (const auto& c : kSpecs) {
    SCOPED_TRACE(c.specText);
    unsigned position = c.position;
    // Example: "SHA256 :abcd" with preferEarlier and position 2 finds sha256 at index 1, and 1 <
    // 2, so it is accepted and 1 is stored; with position 1 it is refused and 1 stays. With
    // preferEarlier false, an index at or after the position is accepted. Spaces around the name
    // and value are trimmed.
    EXPECT_EQ(ParseHashSpec(download, CStringRange(c.specText), c.preferEarlier, position), c.accepted);
    EXPECT_EQ(position, c.stored);
  }
}

TEST(DigestNamesTest, NidSetsAreOrderedWithoutDuplicatesOrZero) {
  const DigestNidSet set(674, 0, 64);
  // Iteration is ascending (64 before 674), and the zero is dropped.
  EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{64, 674}));
  // Duplicates collapse into one member.
  EXPECT_EQ(DigestNidSet(672, 672, 672).Size(), 1u);
  EXPECT_TRUE(DigestNidSet().IsEmpty());
  EXPECT_TRUE(set.Contains(674));
  EXPECT_FALSE(set.Contains(0));
}

TEST_F(DigestsTest, FileHashTripleTakesAKnownDigestAsGiven) {
  TempDir folder;
  const std::string path = folder / "download.bin";
  WriteWholeFile(path, "content of a download");
  const FileLocation file{std::string_view(path)};

  FileHashTriple computed;
  // With no known digest, all three digests are computed from the file.
  computed.Compute(file, nullptr);
  EXPECT_EQ(computed.SHA1().ToHex(), OpenSSLDgstHex("sha1", path));
  EXPECT_EQ(computed.SHA256().ToHex(), OpenSSLDgstHex("sha256", path));
  EXPECT_EQ(computed.SHA512().ToHex(), OpenSSLDgstHex("sha512", path));

  const std::string fake(32, '\x11');
  const OpenSSLHashValue knownSha256(StringRange(fake), kNidSHA256);
  FileHashTriple withKnown;
  // A known SHA-256 value is taken as it is, without being checked against the file, and only
  // SHA-1 and SHA-512 are computed.
  withKnown.Compute(file, &knownSha256);
  EXPECT_TRUE(withKnown.SHA256().Equals(knownSha256)) << "a known digest is not checked against the file";
  EXPECT_TRUE(withKnown.SHA1().Equals(computed.SHA1()));
  EXPECT_TRUE(withKnown.SHA512().Equals(computed.SHA512()));

  // This value has an algorithm but no bytes, so Compute treats it as no known digest at all.
  const OpenSSLHashValue emptyKnown(kNidSHA1);
  FileHashTriple withEmpty;
  withEmpty.Compute(file, &emptyKnown);
  EXPECT_TRUE(withEmpty.SHA1().Equals(computed.SHA1())) << "an empty known digest counts as none";

  const std::string fake384(48, '\x22');
  const OpenSSLHashValue knownSha384(StringRange(fake384), kNidSHA384);
  FileHashTriple other;
  // A known digest of an algorithm outside the three leaves every accessor throwing
  // NoSuchMappedHash.
  other.Compute(file, &knownSha384);
  EXPECT_THROW(other.SHA1(), NoSuchMappedHash);
  EXPECT_THROW(other.SHA256(), NoSuchMappedHash);
  EXPECT_THROW(other.SHA512(), NoSuchMappedHash);
}

TEST(DigestStartupTest, DigestObjectsNeedOpenSSLStartUp) {
  // The threadsafe style runs the statement in a new copy of the test program, so the child
  // process has not started OpenSSL.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where start-up has not run
  EXPECT_EXIT(
      {
        try {
          GetSHA256Digest();
        } catch (const OpenSSLNotInitialized& error) {
          // Exit code 0 means the right exception with the expected message, 2 means the right
          // type with another message, and 1 means nothing was thrown.
          std::exit(std::string(error.what()) == "class OpenSSLNotInitialized" ? 0 : 2);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}
