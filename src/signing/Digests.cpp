/*
 * Handles digest values, names and NIDs, and OpenSSL's digest objects. ParseMicalgName is the one
 * name-to-NID mapping that the name checks, the supported-algorithm lists and ParseHashSpec build
 * on. OpenSSLHashReceiver feeds a stream into a message-digest BIO and caches the finished value.
 * HashSet fans one stream out to several such receivers, and HashFile, HashFileMulti and
 * FileHashTriple read files through them. The supported lists are fixed at first use and are read
 * as copies taken under a lock that lives as long as the process.
 */
#include "signing/Digests.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "signing/BIOWrappers.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "text/AnsiText.h"

OpenSSLBadHashValueAlgorithm::OpenSSLBadHashValueAlgorithm(int nid)
    : ExceptionPL(Format1("Bad OpenSSLHashValue algorithm NID ({n})", FormatSigned32(nid, 1))) {}

OpenSSLNoAlgorithm::OpenSSLNoAlgorithm() : ExceptionPL(Format0("No algorithm specified in OpenSSLHashValue.")) {}

InvalidHashAlgorithmNID::InvalidHashAlgorithmNID(int nid)
    : ExceptionPL(Format1("Invalid hash algorithm NID ({nid})", FormatSigned32(nid, 1))) {}

InvalidHashAlgorithmName::InvalidHashAlgorithmName(TextRange name)
    : ExceptionPL(Format1("Invalid hash algorithm name ({name})", name)) {}

OpenSSLHashValue::OpenSSLHashValue(int algorithm) {
  // Checked before storing, so a constructed value holds algorithm 0 or one of the six digest
  // NIDs.
  if (!IsValidHashAlgorithmNID(algorithm)) throw OpenSSLBadHashValueAlgorithm(algorithm);
  algorithm_ = algorithm;
}

OpenSSLHashValue::OpenSSLHashValue(TextRange bytes, int algorithm) : OpenSSLHashValue(algorithm) {
  // An empty range or one over kMaxBytes leaves length_ at 0, so the value stays empty but keeps
  // its algorithm.
  if (!bytes.empty() && bytes.size() <= kMaxBytes) {
    std::memcpy(bytes_, bytes.begin(), bytes.size());
    length_ = static_cast<std::uint32_t>(bytes.size());
  }
}

OpenSSLHashValue OpenSSLHashValue::FromAlgorithmName(TextRange bytes, TextRange name) {
  // An unknown name parses to 0, which the delegated constructor refuses with
  // OpenSSLBadHashValueAlgorithm(0).
  return OpenSSLHashValue(bytes, ParseMicalgName(name));
}

void OpenSSLHashValue::Clear() {
  // Only the length and algorithm are reset. The old bytes stay in bytes_, but Bytes, Equals and
  // ToHex read only length_ bytes.
  length_ = 0;
  algorithm_ = 0;
}

int OpenSSLHashValue::Algorithm() const {
  if (algorithm_ == 0) throw OpenSSLNoAlgorithm();
  return algorithm_;
}

TextRange OpenSSLHashValue::Bytes() const {
  const char* p = reinterpret_cast<const char*>(bytes_);
  return TextRange(p, p + length_);
}

bool OpenSSLHashValue::Equals(const OpenSSLHashValue& other) const {
  // Two empty values also compare unequal, so a missing digest never confirms another.
  if (IsEmpty() || other.IsEmpty()) return false;
  return algorithm_ == other.algorithm_ && length_ == other.length_ &&
         std::memcmp(bytes_, other.bytes_, length_) == 0;
}

std::string OpenSSLHashValue::ToHex() const {
  std::string hex;
  if (IsEmpty()) return hex;
  hex.reserve(2 * length_);
  for (std::uint32_t i = 0; i < length_; ++i) {
    // High nibble first: the byte 0xA7 gives "a7".
    hex += HexDigitChar(bytes_[i] >> 4);
    hex += HexDigitChar(bytes_[i] & 15);
  }
  return hex;
}

AutoUString<UTF8> OpenSSLHashValue::ToHexText() const { return AutoUString<UTF8>(ViewRange(ToHex())); }

int ParseMicalgName(TextRange name) {
  TextRange rest = name;
  // The prefix needs more than 3 characters, and the rest is then read on its own. For example,
  // "RSA-SHA-256" becomes "SHA-256", then "-256", then "256", which gives kNidSHA256.
  if (rest.size() > 3 &&
      (EqualsIgnoreCaseAscii(rest.Sub(0, 4), LiteralRange("pgp-")) ||
       EqualsIgnoreCaseAscii(rest.Sub(0, 4), LiteralRange("rsa-")))) {
    rest = rest.Sub(4);
  }
  // MD5 must be the whole rest. A bare "sha" leaves an empty bit count and gives 0.
  if (!rest.empty() && EqualsIgnoreCaseAscii(rest, LiteralRange("md5"))) return kNidMD5;
  if (rest.size() < 3 || !EqualsIgnoreCaseAscii(rest.Sub(0, 3), LiteralRange("sha"))) return 0;
  rest = rest.Sub(3);
  if (!rest.empty() && rest[0] == '-') rest = rest.Sub(1);
  // The bit count must match exactly, so "sha-0256" or "sha256 " with a trailing blank gives 0.
  const std::string_view bits = rest.View();
  if (bits == "1") return kNidSHA1;
  if (bits == "224") return kNidSHA224;
  if (bits == "256") return kNidSHA256;
  if (bits == "384") return kNidSHA384;
  if (bits == "512") return kNidSHA512;
  return 0;
}

bool IsKnownDigestName(TextRange name) { return ParseMicalgName(name) != 0; }

TextRange DigestNameFromNID(int nid) {
  switch (nid) {
    case kNidMD5: return LiteralRange("md5");
    case kNidSHA1: return LiteralRange("sha1");
    case kNidSHA256: return LiteralRange("sha256");
    case kNidSHA384: return LiteralRange("sha384");
    case kNidSHA512: return LiteralRange("sha512");
    case kNidSHA224: return LiteralRange("sha224");
    default: throw InvalidHashAlgorithmNID(nid);
  }
}

bool IsValidHashAlgorithmNID(int nid) {
  switch (nid) {
    case kNidMD5:
    case kNidSHA1:
    case kNidSHA256:
    case kNidSHA384:
    case kNidSHA512:
    case kNidSHA224: return true;
    default: return false;
  }
}

int DigestOfSignatureAlgorithm(int signatureNid) {
  switch (signatureNid) {
    case NID_sha1WithRSAEncryption:
    case NID_dsaWithSHA1:
    case NID_dsaWithSHA1_2:
    case NID_sha1WithRSA:
    case NID_ecdsa_with_SHA1: return kNidSHA1;
    // A signature over MD2, MD4 or MD5 is forgeable; naming a digest for it would let it pass.
    case NID_md2WithRSAEncryption:
    case NID_md4WithRSAEncryption:
    case NID_md5WithRSAEncryption:
    case NID_md5WithRSA: return NID_undef;
    case NID_sha256WithRSAEncryption: return kNidSHA256;
    case NID_sha384WithRSAEncryption: return kNidSHA384;
    default: return signatureNid;
  }
}

bool IsUsableDigestName(TextRange utf8Name) {
  // OpenSSL looks up the AnsiFromUtf8 form and ParseMicalgName reads the UTF-8 form, and both must
  // accept the name. "sha512" passes, while "sha3-256" fails ParseMicalgName because its bit count
  // reads "3-256".
  const std::string ansiName = AnsiFromUtf8(utf8Name);
  return EVP_get_digestbyname(ansiName.c_str()) != nullptr && ParseMicalgName(utf8Name) != 0;
}

namespace {

std::recursive_mutex& SupportedDigestAlgorithmsLock() {
  static auto* lock = new std::recursive_mutex;  // used until the process ends
  return *lock;
}

}  // namespace

SupportedDigestAlgorithms& SupportedDigestAlgorithms::Instance() {
  // The lambda runs once, as a function-local static initializer. If Add throws, the static stays
  // unset and the next call tries again. In the download list, SHA-512 comes first and is the
  // preferred choice.
  static SupportedDigestAlgorithms* instance = [] {
    std::lock_guard guard(SupportedDigestAlgorithmsLock());
    auto* algorithms = new SupportedDigestAlgorithms;
    algorithms->download_.clear();
    Add(algorithms->download_, LiteralRange("sha512"));
    Add(algorithms->download_, LiteralRange("sha256"));
    Add(algorithms->download_, LiteralRange("sha1"));
    algorithms->signature_.clear();
    Add(algorithms->signature_, LiteralRange("sha384"));
    Add(algorithms->signature_, LiteralRange("sha256"));
    return algorithms;
  }();
  return *instance;
}

void SupportedDigestAlgorithms::Add(List& list, TextRange name) {
  // Each name is checked, so both lists hold only names that have a known NID.
  if (ParseMicalgName(name) == 0) throw InvalidHashAlgorithmName(name);
  list.emplace_back(name);
}

SupportedDigestAlgorithms::List SupportedDigestAlgorithms::DownloadAlgorithms() const {
  std::lock_guard guard(SupportedDigestAlgorithmsLock());
  return download_;
}

SupportedDigestAlgorithms::List SupportedDigestAlgorithms::SignatureAlgorithms() const {
  std::lock_guard guard(SupportedDigestAlgorithmsLock());
  return signature_;
}

bool SupportedDigestAlgorithms::IsSignatureAlgorithm(TextRange name) const {
  // Works on a copy, so the lock is held for the copy only and not for the search.
  const List signature = SignatureAlgorithms();
  return std::any_of(signature.begin(), signature.end(),
                     [&](const AutoUString<UTF8>& entry) { return EqualsIgnoreCaseAscii(entry.Range_(), name); });
}

namespace {

TextRange TrimHashSpecBlanks(TextRange text) {
  const char* b = text.begin();
  const char* e = text.end();
  while (b < e && BlankSet(*b)) ++b;
  while (e > b && BlankSet(e[-1])) --e;
  return TextRange(b, e);
}

}  // namespace

bool ParseHashSpec(const SupportedDigestAlgorithms::List& list, TextRange specText, bool preferEarlier,
                   unsigned& position) {
  // Only the first ":"-separated part, the algorithm, decides; the value is the caller's.
  const char* colon = static_cast<const char*>(std::memchr(specText.begin(), ':', specText.size()));
  // The algorithm is the text up to the first colon, or all of it when there is none, with blanks
  // trimmed at both ends: " SHA256 :ab12" gives "SHA256".
  const TextRange algorithm = TrimHashSpecBlanks(TextRange(specText.begin(), colon ? colon : specText.end()));
  if (algorithm.empty()) return false;
  const auto found = std::find_if(list.begin(), list.end(), [&](const AutoUString<UTF8>& name) {
    return EqualsIgnoreCaseAscii(name.Range_(), algorithm);
  });
  if (found == list.end()) return false;
  const auto index = static_cast<unsigned>(found - list.begin());
  // With the list {sha512, sha256, sha1} and position 1, preferEarlier accepts only sha512 (index
  // 0), and otherwise only sha256 or sha1. A refused spec leaves position unchanged.
  if (preferEarlier ? !(index < position) : !(index >= position)) return false;
  // Checked after the list position, so OpenSSL is asked only about a name that would be chosen.
  if (!IsUsableDigestName(algorithm)) return false;
  position = index;
  return true;
}

void DigestNidSet::Insert(int nid) {
  if (nid == 0) return;
  // Inserting at the lower bound keeps nids_ ascending, which the binary search in Contains needs;
  // a NID already present is not inserted again.
  const auto at = std::lower_bound(nids_.begin(), nids_.end(), nid);
  if (at == nids_.end() || *at != nid) nids_.insert(at, nid);
}

bool DigestNidSet::Contains(int nid) const { return std::binary_search(nids_.begin(), nids_.end(), nid); }

void RegisterDigest(const EVP_MD* digest) {
  if (EVP_add_digest(digest) == 0) throw EVP_add_digest_Failed();
}

namespace {

// One static per digest: each built-in digest is registered with OpenSSL on its first use only.
template <const EVP_MD* (*BuiltIn)()>
const EVP_MD* RegisteredDigestOnce() {
  // Runs on every call, ahead of the static's one-time registration, so registration never comes
  // before it.
  EnsureOpenSSLInitialized();
  static const EVP_MD* const digest = [] {
    const EVP_MD* md = BuiltIn();
    RegisterDigest(md);
    return md;
  }();
  return digest;
}

}  // namespace

const EVP_MD* GetSHA1Digest() { return RegisteredDigestOnce<&EVP_sha1>(); }
const EVP_MD* GetSHA256Digest() { return RegisteredDigestOnce<&EVP_sha256>(); }
const EVP_MD* GetSHA384Digest() { return RegisteredDigestOnce<&EVP_sha384>(); }
const EVP_MD* GetSHA512Digest() { return RegisteredDigestOnce<&EVP_sha512>(); }
const EVP_MD* GetMD5Digest() { return RegisteredDigestOnce<&EVP_md5>(); }

const EVP_MD* GetDigestByNID(int nid) {
  EnsureOpenSSLInitialized();
  switch (nid) {
    case kNidMD5: return GetMD5Digest();
    case kNidSHA1: return GetSHA1Digest();
    case kNidSHA256: return GetSHA256Digest();
    case kNidSHA384: return GetSHA384Digest();
    case kNidSHA512: return GetSHA512Digest();
    // SHA-224 has no getter of its own; this instantiation still keeps its own static.
    case kNidSHA224: return RegisteredDigestOnce<&EVP_sha224>();
    default: return nullptr;
  }
}

void OpenSSLHashReceiver::Init(const EVP_MD* digest) {
  digest_ = digest;
  value_.Clear();
}

void OpenSSLHashReceiver::InitByNID(int nid) { Init(GetDigestByNID(nid)); }

void OpenSSLHashReceiver::Begin() {
  value_.Clear();
  // The null sink discards the bytes, so writing to the chain only updates the digest.
  BioChainPtr stream(NewDigestBIO(digest_).release());
  BIO_push(stream.get(), NewBIO(BIO_s_null()).release());
  stream_ = std::move(stream);
}

void OpenSSLHashReceiver::Receive(const char* begin, const char* end) {
  // A cached value is dropped once new data arrives, so GetHash cannot return the digest of an
  // earlier stream.
  value_.Clear();
  WriteToBIO(stream_.get(), TextRange(begin, end));
}

void OpenSSLHashReceiver::End() {
  value_.Clear();
  FlushBIO(stream_.get());
}

OpenSSLHashValue OpenSSLHashReceiver::GetHash() {
  if (value_.IsEmpty() && stream_) {
    char digest[OpenSSLHashValue::kMaxBytes];
    // BIO_gets on a message-digest BIO finishes the digest and copies it out, and 64 bytes fit
    // SHA-512, the largest digest here. Later calls are answered from value_, because the stream
    // is already finished.
    const int length = BIO_gets(stream_.get(), digest, sizeof digest);
    if (length > 0) {
      // EVP_MD_get_type gives the digest's NID, which the constructor checks against the six known
      // NIDs.
      value_ = OpenSSLHashValue(TextRange(digest, digest + length), EVP_MD_get_type(digest_));
    }
  }
  return value_;
}

DataReceiver& HashSet::Init(const DigestNidSet& nids) {
  // Both containers are emptied, because distinct_ only points into the receivers that receivers_
  // owns; stale pointers would outlive their receivers.
  distinct_.clear();
  receivers_.clear();
  nids_ = nids;
  // DigestNidSet holds no duplicates, so each NID gets one receiver. distinct_ visits the
  // receivers in pointer order, not NID order.
  for (const int nid : nids_) {
    auto receiver = std::make_unique<OpenSSLHashReceiver>();
    receiver->InitByNID(nid);
    distinct_.insert(receiver.get());
    receivers_[nid] = std::move(receiver);
  }
  return *this;
}

OpenSSLHashReceiver* HashSet::GetReceiver(int nid) const {
  const auto found = receivers_.find(nid);
  return found == receivers_.end() ? nullptr : found->second.get();
}

void HashSet::Begin() {
  for (OpenSSLHashReceiver* receiver : distinct_) receiver->Begin();
}

void HashSet::Receive(const char* begin, const char* end) {
  for (OpenSSLHashReceiver* receiver : distinct_) receiver->Receive(begin, end);
}

void HashSet::End() {
  for (OpenSSLHashReceiver* receiver : distinct_) receiver->End();
}

OpenSSLHashValue HashBytes(TextRange bytes, const EVP_MD* digest) {
  OpenSSLHashReceiver receiver(digest);
  SendDataRange(receiver, bytes);
  return receiver.GetHash();
}

OpenSSLHashValue HashFile(const FileLocation& file, const EVP_MD* digest) {
  OpenSSLHashReceiver receiver(digest);
  ReadFileInto(file, receiver);
  return receiver.GetHash();
}

void HashFileMulti(const FileLocation& file, const DigestNidSet& nids, HashSet& hashes) {
  // Init drops the receivers of an earlier set, so hashes holds only this file's results.
  ReadFileInto(file, hashes.Init(nids));
}

void FileHashTriple::Compute(const FileLocation& file, const OpenSSLHashValue* known) {
  // All three are reset first, so no digest of an earlier file survives. An exception partway
  // through leaves the remaining digests absent.
  sha512_.reset();
  sha256_.reset();
  sha1_.reset();
  // An empty known value counts as none, so all three digests are computed.
  const int knownNid = known && !known->IsEmpty() ? known->Algorithm() : 0;
  const auto copyOf = [](const OpenSSLHashValue& value) { return std::make_unique<OpenSSLHashValue>(value); };
  const auto computed = [&](const EVP_MD* digest) { return copyOf(HashFile(file, digest)); };
  switch (knownNid) {
    case 0: {
      HashSet hashes;
      // A single read of the file feeds all three digests.
      HashFileMulti(file, DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA512), hashes);
      sha512_ = copyOf(hashes.GetReceiver(kNidSHA512)->GetHash());
      sha256_ = copyOf(hashes.GetReceiver(kNidSHA256)->GetHash());
      sha1_ = copyOf(hashes.GetReceiver(kNidSHA1)->GetHash());
      break;
    }
    case kNidSHA512:
      // With one digest known, the file is read twice more, once for each missing digest.
      sha512_ = copyOf(*known);
      sha256_ = computed(GetSHA256Digest());
      sha1_ = computed(GetSHA1Digest());
      break;
    case kNidSHA256:
      sha512_ = computed(GetSHA512Digest());
      sha256_ = copyOf(*known);
      sha1_ = computed(GetSHA1Digest());
      break;
    case kNidSHA1:
      sha512_ = computed(GetSHA512Digest());
      sha256_ = computed(GetSHA256Digest());
      sha1_ = copyOf(*known);
      break;
    // Any other known algorithm, MD5 for instance, leaves all three absent, so the getters raise
    // NoSuchMappedHash.
    default: break;
  }
}

namespace {

OpenSSLHashValue MappedHashOrThrow(const std::unique_ptr<OpenSSLHashValue>& value) {
  if (!value) throw NoSuchMappedHash();
  return *value;
}

}  // namespace

OpenSSLHashValue FileHashTriple::SHA1() const { return MappedHashOrThrow(sha1_); }
OpenSSLHashValue FileHashTriple::SHA256() const { return MappedHashOrThrow(sha256_); }
OpenSSLHashValue FileHashTriple::SHA512() const { return MappedHashOrThrow(sha512_); }
