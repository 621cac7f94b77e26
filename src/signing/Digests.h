#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "signing/OpenSSLHandles.h"
#include "text/AutoUString.h"
#include "text/DataStreams.h"
#include "text/TextRange.h"

class FileLocation;

// OpenSSL's NIDs of the digests the system uses.
constexpr int kNidMD5 = 4;
constexpr int kNidSHA1 = 64;
constexpr int kNidSHA256 = 672;
constexpr int kNidSHA384 = 673;
constexpr int kNidSHA512 = 674;
constexpr int kNidSHA224 = 675;

// A NID that is not one of the digests above.
class OpenSSLBadHashValueAlgorithm : public ExceptionPL {
 public:
  explicit OpenSSLBadHashValueAlgorithm(int nid);
};
class OpenSSLNoAlgorithm : public ExceptionPL {
 public:
  OpenSSLNoAlgorithm();
};
class InvalidHashAlgorithmNID : public ExceptionPL {
 public:
  explicit InvalidHashAlgorithmNID(int nid);
};
class InvalidHashAlgorithmName : public ExceptionPL {
 public:
  explicit InvalidHashAlgorithmName(TextRange name);
};
// A digest of a FileHashTriple that was not computed.
class NoSuchMappedHash : public DebuggableException {};

// The bytes of one digest with its algorithm; a plain value. Empty when it has no bytes or no
// algorithm.
class OpenSSLHashValue {
 public:
  static constexpr std::size_t kMaxBytes = 64;

  OpenSSLHashValue() = default;
  // An empty value of the algorithm.
  explicit OpenSSLHashValue(int algorithm);
  // A range of more than kMaxBytes gives an empty value of the algorithm.
  OpenSSLHashValue(TextRange bytes, int algorithm);
  // The algorithm named as in micalg parameters; an unknown name raises OpenSSLBadHashValueAlgorithm(0).
  static OpenSSLHashValue FromAlgorithmName(TextRange bytes, TextRange name);

  void Clear();
  // Raises OpenSSLNoAlgorithm for a value without algorithm.
  int Algorithm() const;
  bool HasAlgorithm() const { return algorithm_ != 0; }
  bool IsEmpty() const { return length_ == 0 || algorithm_ == 0; }
  std::uint32_t Length() const { return length_; }
  TextRange Bytes() const;
  // False when either value is empty: an unknown digest never matches.
  bool Equals(const OpenSSLHashValue& other) const;
  // Lower-case hexadecimal of the bytes; empty for an empty value.
  std::string ToHex() const;
  AutoUString<UTF8> ToHexText() const;

 private:
  unsigned char bytes_[kMaxBytes] = {};
  std::uint32_t length_ = 0;
  std::int32_t algorithm_ = 0;
};

// The digest NID of a name as written in micalg parameters, headers and action scripts ("sha256",
// "SHA-256", "rsa-sha1", "pgp-sha1", "md5"), 0 for any other name.
int ParseMicalgName(TextRange name);
bool IsKnownDigestName(TextRange name);
// "md5", "sha1", "sha256", "sha384", "sha512" or "sha224"; InvalidHashAlgorithmNID for other NIDs.
TextRange DigestNameFromNID(int nid);
bool IsValidHashAlgorithmNID(int nid);
// The digest NID that a certificate's signature algorithm uses: SHA-1 for the SHA-1 signature
// algorithms, 0 (none the system accepts) for the MD2, MD4 and MD5 ones, SHA-256 and SHA-384 for
// their RSA signatures; any other NID comes back unchanged.
int DigestOfSignatureAlgorithm(int signatureNid);
// True when OpenSSL knows the digest by that name and the system does too.
bool IsUsableDigestName(TextRange utf8Name);

// The digest algorithms the system accepts: for downloads named in action scripts (earlier is
// preferred) and for signatures. Readers work on copies taken under the lock.
class SupportedDigestAlgorithms {
 public:
  using List = std::vector<AutoUString<UTF8>>;

  static SupportedDigestAlgorithms& Instance();

  List DownloadAlgorithms() const;
  List SignatureAlgorithms() const;
  // Compared ignoring ASCII case.
  bool IsSignatureAlgorithm(TextRange name) const;

  // Appends a known digest name to the list; InvalidHashAlgorithmName otherwise.
  static void Add(List& list, TextRange name);

 private:
  SupportedDigestAlgorithms() = default;

  List download_;
  List signature_;
};

// Accepts "algorithm:value" when the algorithm is on the list and usable, and lies before the given
// position (preferEarlier) or at or after it (otherwise); then stores the algorithm's list position.
bool ParseHashSpec(const SupportedDigestAlgorithms::List& list, TextRange specText, bool preferEarlier,
                   unsigned& position);

// An ordered set of digest NIDs, ascending and without duplicates; NID 0 is never a member.
class DigestNidSet {
 public:
  DigestNidSet() = default;
  explicit DigestNidSet(int a) { Insert(a); }
  DigestNidSet(int a, int b) : DigestNidSet(a) { Insert(b); }
  DigestNidSet(int a, int b, int c) : DigestNidSet(a, b) { Insert(c); }

  void Insert(int nid);
  bool Contains(int nid) const;
  std::size_t Size() const { return nids_.size(); }
  bool IsEmpty() const { return nids_.empty(); }
  std::vector<int>::const_iterator begin() const { return nids_.begin(); }
  std::vector<int>::const_iterator end() const { return nids_.end(); }
  friend bool operator==(const DigestNidSet&, const DigestNidSet&) = default;

 private:
  std::vector<int> nids_;
};

// OpenSSL's digest objects, registered with OpenSSL once per process. They raise
// OpenSSLNotInitialized before OpenSSL start-up.
const EVP_MD* GetSHA1Digest();
const EVP_MD* GetSHA256Digest();
const EVP_MD* GetSHA384Digest();
const EVP_MD* GetSHA512Digest();
const EVP_MD* GetMD5Digest();
// The digest object of one of the six NIDs, null for any other NID.
const EVP_MD* GetDigestByNID(int nid);
// EVP_add_digest; EVP_add_digest_Failed when OpenSSL refuses.
void RegisterDigest(const EVP_MD* digest);

// Digests the stream it receives; GetHash finishes the digest, so new data needs a new Begin.
class OpenSSLHashReceiver : public DataReceiver {
 public:
  OpenSSLHashReceiver() = default;
  explicit OpenSSLHashReceiver(const EVP_MD* digest) { Init(digest); }

  void Init(const EVP_MD* digest);
  // Binds the digest object of the NID, none for an unknown NID (Begin then raises).
  void InitByNID(int nid);
  OpenSSLHashValue GetHash();
  // The digest stream made by the last Begin (null before any); signature checks copy its state
  // without finishing it.
  BIO* DigestStream() const { return stream_.get(); }

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  const EVP_MD* digest_ = nullptr;
  BioChainPtr stream_;  // message-digest BIO over a null sink; made by Begin
  OpenSSLHashValue value_;
};

// Digests one stream with several algorithms at once.
class HashSet : public DataReceiver {
 public:
  HashSet() = default;
  // Replaces the receivers of an earlier set-up with one per NID of the set.
  DataReceiver& Init(const DigestNidSet& nids);
  // The receiver of the NID, null when the set has none.
  OpenSSLHashReceiver* GetReceiver(int nid) const;
  const DigestNidSet& Nids() const { return nids_; }

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  std::map<int, std::unique_ptr<OpenSSLHashReceiver>> receivers_;
  DigestNidSet nids_;
  std::set<OpenSSLHashReceiver*> distinct_;
};

OpenSSLHashValue HashBytes(TextRange bytes, const EVP_MD* digest);
// Reads the whole file once.
OpenSSLHashValue HashFile(const FileLocation& file, const EVP_MD* digest);
// Prepares the hash set for the NIDs and reads the whole file once into it.
void HashFileMulti(const FileLocation& file, const DigestNidSet& nids, HashSet& hashes);

// The SHA-512, SHA-256 and SHA-1 digests of one file, as the download cache keeps them.
class FileHashTriple {
 public:
  // Computes the digests the known one does not give. A known digest is taken as given, unchecked;
  // one of another algorithm leaves all three absent.
  void Compute(const FileLocation& file, const OpenSSLHashValue* known);
  // NoSuchMappedHash for an absent digest.
  OpenSSLHashValue SHA1() const;
  OpenSSLHashValue SHA256() const;
  OpenSSLHashValue SHA512() const;

 private:
  std::unique_ptr<OpenSSLHashValue> sha512_;
  std::unique_ptr<OpenSSLHashValue> sha256_;
  std::unique_ptr<OpenSSLHashValue> sha1_;
};
