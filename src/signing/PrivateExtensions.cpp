/*
 * Gives private object identifiers NIDs in OpenSSL's tables, teaches OpenSSL to decode two INTEGER
 * certificate extensions and a CRL extension that carries unsigned revocation lists, and supplies
 * helpers for ASN.1 strings, attributes and times. Each identifier is built once by a
 * function-local static PrivateIdentifier. Its NID is handed out by RegisterObject, whose
 * mutex-guarded map adds an object to OpenSSL at most once. The extension functions register their
 * X509V3_EXT_METHOD once and return the NID that X509_get_ext_d2i and X509_CRL_get_ext_d2i then
 * decode with. IndirectRevocationIndex keeps the decoded lists sorted by issuer, so a lookup by
 * certificate issuer is a binary search followed by a scan over equal issuers.
 */
#include "signing/PrivateExtensions.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/CaughtException.h"
#include "signing/OpenSSLError.h"
#include "signing/X509Names.h"

namespace {

// Content octets of 1.3.6.1.4.1.47815 (the arc's last number in base 128: 0x82 0xF5 0x47).
constexpr unsigned char kPrivateArc[8] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xF5, 0x47};
// 1.2.840.113549.1.9.16.2.28
constexpr unsigned char kMultipleSignaturesOid[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                     0x01, 0x09, 0x10, 0x02, 0x1C};

// Maps each object handed out here to its NID. The key is the object's address, so two distinct
// objects with the same OID are separate keys. The mutex also serializes NID allocation in
// PrivateIdentifier.
struct RegistrationMap {
  std::mutex lock;
  std::map<const ASN1_OBJECT*, int> nids;
};

RegistrationMap& Registrations() {
  static auto* map = new RegistrationMap;  // lives as long as OpenSSL's object table
  return *map;
}

// One identifier, created on first use and kept for the life of the process. When OpenSSL knows the
// OID already, its own object stands for it and nothing is added to OpenSSL's table.
class PrivateIdentifier {
 public:
  PrivateIdentifier(const unsigned char* octets, int length, const char* shortName, const char* longName) {
    // Identifiers made on two threads at once must not draw the same new NID.
    RegistrationMap& map = Registrations();
    std::lock_guard guard(map.lock);
    // A throwaway object without a NID is enough for OBJ_obj2nid to look the OID up in OpenSSL's
    // tables, and it is freed before the result is used. A known OID is recorded with OpenSSL's
    // NID, so RegisterObject later returns that NID without calling OBJ_add_object.
    if (ASN1_OBJECT* probe = ASN1_OBJECT_create(NID_undef, const_cast<unsigned char*>(octets), length, nullptr,
                                                nullptr)) {
      const int known = OBJ_obj2nid(probe);
      ASN1_OBJECT_free(probe);
      if (known != NID_undef) {
        object_ = OBJ_nid2obj(known);
        map.nids.emplace(object_, known);
        return;
      }
    }
    // Clears errors left by a failed probe or lookup so that later error reporting does not pick
    // them up.
    ClearOpenSSLErrors();
    // OBJ_new_nid(1) reserves the next free NID, but the object only enters OpenSSL's tables when
    // Nid() calls RegisterObject. If creation fails, object_ stays null and every Nid() call
    // throws.
    object_ = ASN1_OBJECT_create(OBJ_new_nid(1), const_cast<unsigned char*>(octets), length, shortName, longName);
  }

  int Nid() const {
    if (!object_) throw ASN1_OBJECT_createFailed();
    return RegisterObject(object_);
  }

 private:
  ASN1_OBJECT* object_ = nullptr;  // never released: OpenSSL's table refers to its names
};

// The identifier 1.3.6.1.4.1.47815.n, one per n.
template <unsigned char n>
int PrivateArcNid(const char* shortName, const char* longName) {
  // The static is per value of n, so each identifier is built once per process, with thread-safe
  // initialization. Only the names passed on the first call are kept. The octets are the arc
  // followed by the single byte n, which is a valid encoding because every n used is below 128;
  // for example, n = 13 gives the arc's eight bytes followed by 0x0D.
  static const PrivateIdentifier identifier = [&] {
    unsigned char octets[sizeof kPrivateArc + 1];
    std::memcpy(octets, kPrivateArc, sizeof kPrivateArc);
    octets[sizeof kPrivateArc] = n;
    return PrivateIdentifier(octets, sizeof octets, shortName, longName);
  }();
  return identifier.Nid();
}

// The value of an INTEGER extension as a 64-bit number; false when absent, repeated or undecodable.
bool ReadIntegerExtension(X509* certificate, int nid, std::int64_t& value) {
  if (!certificate) return false;
  int critical = 0;
  // No index is passed, so X509_get_ext_d2i returns null both when the extension is absent and
  // when it occurs more than once; either way the value counts as unreadable.
  auto* integer = static_cast<ASN1_INTEGER*>(X509_get_ext_d2i(certificate, nid, &critical, nullptr));
  if (!integer) {
    ClearOpenSSLErrors();
    return false;
  }
  // ASN1_INTEGER_get_int64 fails for values outside the int64 range, so such an extension also
  // reads as false.
  const bool read = ASN1_INTEGER_get_int64(&value, integer) == 1;
  ASN1_INTEGER_free(integer);
  if (!read) ClearOpenSSLErrors();
  return read;
}

// Builds a method that decodes and encodes the extension value as a bare ASN1_INTEGER; every other
// field stays zero.
X509V3_EXT_METHOD IntegerExtensionMethod(int nid) {
  X509V3_EXT_METHOD method{};
  method.ext_nid = nid;
  method.ext_new = reinterpret_cast<X509V3_EXT_NEW>(&ASN1_INTEGER_new);
  method.ext_free = reinterpret_cast<X509V3_EXT_FREE>(&ASN1_INTEGER_free);
  method.d2i = reinterpret_cast<X509V3_EXT_D2I>(&d2i_ASN1_INTEGER);
  method.i2d = reinterpret_cast<X509V3_EXT_I2D>(&i2d_ASN1_INTEGER);
  return method;
}

// The indirect list is a TBSCertList without signature. OpenSSL 3 has no public item for that part
// alone, so it is decoded as a revocation list: the bytes are wrapped with a placeholder signature
// algorithm and an empty signature, which are never verified. Encoding gives the to-be-signed part back.
constexpr unsigned char kPlaceholderSignature[] = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00,  // sha256WithRSA
    0x03, 0x01, 0x00};                                                                      // BIT STRING {}

// Appends a DER length: a single byte below 128, otherwise 0x80 plus the count of big-endian bytes
// that follow. For 300 (0x012C) the loop stores 0x2C then 0x01, count becomes 2, and the output is
// 0x82 0x01 0x2C.
void AppendDERLength(std::vector<unsigned char>& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char digits[sizeof(std::size_t)];
  int count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<unsigned char>(rest & 0xFF);
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

// Serves as the d2i callback. On success it advances *in past the TBS bytes only, as a d2i
// function must, and returns a CRL the caller owns. Any failure, including an allocation
// exception, returns null.
void* DecodeIndirectRevocationList(void*, const unsigned char** in, long length) {
  try {
    const unsigned char* cursor = *in;
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    const int info = ASN1_get_object(&cursor, &contentLength, &tag, &tagClass, length);
    // Rejects a decoding error (bit 0x80), an indefinite length (bit 0x01, whose content length
    // cannot be used) and anything that is not a universal SEQUENCE.
    if ((info & 0x80) != 0 || (info & 0x01) != 0 || tag != V_ASN1_SEQUENCE || tagClass != V_ASN1_UNIVERSAL) return nullptr;
    // Header plus content, so the whole TBS SEQUENCE is copied. Bytes after it in the extension
    // value are left unread.
    const std::size_t tbsLength = static_cast<std::size_t>(cursor - *in) + static_cast<std::size_t>(contentLength);
    std::vector<unsigned char> wrapped;
    wrapped.reserve(tbsLength + sizeof kPlaceholderSignature + 8);
    wrapped.push_back(0x30);
    // The outer length covers the TBS and the 18 placeholder bytes; for example, a 200-byte TBS
    // gives 218, written as 0x81 0xDA.
    AppendDERLength(wrapped, tbsLength + sizeof kPlaceholderSignature);
    wrapped.insert(wrapped.end(), *in, *in + tbsLength);
    wrapped.insert(wrapped.end(), kPlaceholderSignature, kPlaceholderSignature + sizeof kPlaceholderSignature);
    const unsigned char* wrappedCursor = wrapped.data();
    X509_CRL* list = d2i_X509_CRL(nullptr, &wrappedCursor, static_cast<long>(wrapped.size()));
    if (!list) return nullptr;
    *in += tbsLength;
    return list;
  } catch (...) {
    return nullptr;
  }
}

int EncodeIndirectRevocationList(const void* list, unsigned char** out) {
  // i2d_re_X509_CRL_tbs re-encodes only the to-be-signed part, so the placeholder signature never
  // reaches the output.
  return i2d_re_X509_CRL_tbs(static_cast<X509_CRL*>(const_cast<void*>(list)), out);
}

void* NewIndirectRevocationList() { return X509_CRL_new(); }
void FreeIndirectRevocationList(void* list) { X509_CRL_free(static_cast<X509_CRL*>(list)); }

// True when any extension carries the critical flag. A null or empty stack gives a count that
// skips the loop, so the result is false.
bool HasCriticalExtension(const STACK_OF(X509_EXTENSION)* extensions) {
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    if (X509_EXTENSION_get_critical(sk_X509_EXTENSION_value(extensions, i)) > 0) return true;
  }
  return false;
}

// Sorting and lookup in IndirectRevocationIndex both rely on this one ordering, so they must keep
// using the same comparison.
int CompareListIssuers(const X509_CRL* a, const X509_CRL* b) {
  return CompareX509Names(X509_CRL_get_issuer(a), X509_CRL_get_issuer(b));
}

// The caller has already checked that every byte is an ASCII digit; for example, "2049" with count
// 4 gives 2049.
int DigitsValue(const unsigned char* p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

}  // namespace

// The lookup and the add happen under one lock, so neither a repeated call nor two threads can add
// the same object twice.
int RegisterObject(ASN1_OBJECT* object) {
  RegistrationMap& map = Registrations();
  std::lock_guard guard(map.lock);
  if (const auto found = map.nids.find(object); found != map.nids.end()) return found->second;
  const int nid = OBJ_add_object(object);
  if (nid == NID_undef) throw AddObjectToOpenSSLTablesFailed();
  map.nids.emplace(object, nid);
  return nid;
}

int IndirectRevocationListNID() {
  return PrivateArcNid<4>("qxl indirect revocation list", "QXL Indirect Revocation List");
}
int ActionAuthorizedNID() { return PrivateArcNid<5>("qxl action authorized", "QXL Action Authorized"); }
int CRLSupportingCertificatesNID() {
  return PrivateArcNid<7>("qxl crl supporting certificates", "QXL CRL Supporting Certificates");
}
int IntendedSiteNID() { return PrivateArcNid<9>("qxl intended site", "QXL Intended Site"); }
int ClientCertificateVersionNID() {
  return PrivateArcNid<13>("qxl client certificate version", "QXL Client Certificate Version");
}
int UsedCustomCANID() {
  return PrivateArcNid<14>("qxl used custom certificate authority", "QXL Used Custom Certificate Authority");
}

// When OpenSSL already knows this OID, the constructor adopts OpenSSL's own object, so no second
// NID is created for it.
int MultipleSignaturesNID() {
  static const PrivateIdentifier identifier(kMultipleSignaturesOid, sizeof kMultipleSignaturesOid,
                                            "id-smime-aa-multipleSignatures", "id-smime-aa-multipleSignatures");
  return identifier.Nid();
}

// X509V3_EXT_add keeps the pointer, so the method must outlive every later lookup; the callers
// pass function-local statics.
int RegisterExtensionType(X509V3_EXT_METHOD* method) {
  if (X509V3_EXT_add(method) == 0) throw RegisterX509ExtensionType_Failed();
  return method->ext_nid;
}

int ClientCertificateVersionExtension() {
  // Both statics are initialized once, and the method exists at a fixed address before it is
  // registered, because OpenSSL keeps that address.
  static X509V3_EXT_METHOD method = IntegerExtensionMethod(ClientCertificateVersionNID());
  static const int nid = RegisterExtensionType(&method);
  return nid;
}

int UsedCustomCAExtension() {
  static X509V3_EXT_METHOD method = IntegerExtensionMethod(UsedCustomCANID());
  static const int nid = RegisterExtensionType(&method);
  return nid;
}

int IndirectRevocationListExtension() {
  static X509V3_EXT_METHOD method = [] {
    X509V3_EXT_METHOD m{};
    m.ext_nid = IndirectRevocationListNID();
    m.ext_new = &NewIndirectRevocationList;
    m.ext_free = &FreeIndirectRevocationList;
    m.d2i = &DecodeIndirectRevocationList;
    m.i2d = &EncodeIndirectRevocationList;
    return m;
  }();
  static const int nid = RegisterExtensionType(&method);
  return nid;
}

std::int32_t GetClientCertificateVersion(X509* certificate) {
  std::int64_t value = 0;
  if (!ReadIntegerExtension(certificate, ClientCertificateVersionExtension(), value)) return 0;
  // Values outside 0..INT32_MAX read as 0; for example, 2147483648 gives 0 rather than a wrapped
  // negative number.
  return value < 0 || value > INT32_MAX ? 0 : static_cast<std::int32_t>(value);
}

bool UsesCustomCertificateAuthority(X509* certificate) {
  std::int64_t value = 0;
  // Absence, an unreadable value, zero and negative values all give false; any positive value
  // gives true.
  return ReadIntegerExtension(certificate, UsedCustomCAExtension(), value) && value > 0;
}

X509CRLPtr GetIndirectRevocationList(X509_CRL* crl, int& position) {
  // Position -1 makes X509_CRL_get_ext_d2i search from the first extension.
  position = -1;
  return GetNextIndirectRevocationList(crl, position);
}

X509CRLPtr GetNextIndirectRevocationList(X509_CRL* crl, int& position) {
  if (!crl) throw GetQXLIndirectRevocationFailed();
  // With a position pointer, OpenSSL searches after that index and writes the found index back, so
  // repeated calls walk every occurrence. Past the last one it returns null.
  X509CRLPtr list(static_cast<X509_CRL*>(X509_CRL_get_ext_d2i(crl, IndirectRevocationListExtension(), nullptr,
                                                              &position)));
  if (!list) ClearOpenSSLErrors();
  return list;
}

bool IsSerialRevokedByList(X509_CRL* list, const ASN1_INTEGER* serial) {
  return IsSerialRevokedByEntries(X509_CRL_get_REVOKED(list), X509_CRL_get0_extensions(list), serial);
}

bool IsSerialRevokedByEntries(stack_st_X509_REVOKED* entries, const stack_st_X509_EXTENSION* listExtensions,
                              const ASN1_INTEGER* serial) {
  if (!serial) return false;
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) != 0) continue;
    // Only the first entry with a matching serial decides the result; a later duplicate is never
    // examined.
    return !HasCriticalExtension(listExtensions) && !HasCriticalExtension(X509_REVOKED_get0_extensions(entry));
  }
  return false;
}

// The lists of this CRL are sorted among themselves and then merged with the existing entries,
// which keeps entries_ ordered by issuer for partition_point. Both steps are stable, so among
// equal issuers the older entries stay first.
void IndirectRevocationIndex::AddIndirectRevocationLists(X509_CRL* crl) {
  std::vector<Entry> added;
  int position = -1;
  for (X509CRLPtr list = GetIndirectRevocationList(crl, position); list;
       list = GetNextIndirectRevocationList(crl, position)) {
    added.push_back(Entry{crl, std::move(list)});
  }
  if (added.empty()) return;
  const auto byIssuer = [](const Entry& a, const Entry& b) { return CompareListIssuers(a.list.get(), b.list.get()) < 0; };
  std::stable_sort(added.begin(), added.end(), byIssuer);
  const std::size_t oldCount = entries_.size();
  entries_.reserve(oldCount + added.size());
  for (Entry& entry : added) entries_.push_back(std::move(entry));
  std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldCount), entries_.end(),
                     byIssuer);
}

bool IndirectRevocationIndex::IsRevokedIndirectly(X509* certificate, IndirectRevocationPolicy& policy) const {
  if (!certificate) return false;
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  // Binary search for the first entry whose issuer is not below the certificate's issuer. This is
  // valid only because entries_ is kept sorted by the same comparison.
  const auto first = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return CompareX509Names(X509_CRL_get_issuer(entry.list.get()), issuer) < 0;
  });
  for (auto it = first; it != entries_.end() && CompareX509Names(X509_CRL_get_issuer(it->list.get()), issuer) == 0;
       ++it) {
    // An exception from the list check or from the policy skips only this entry, and OpenSSL's
    // error queue is cleared so the failure leaves nothing behind.
    try {
      if (IsSerialRevokedByList(it->list.get(), X509_get0_serialNumber(certificate)) &&
          policy.IsRevoked(certificate, it->crl)) {
        return true;
      }
    } catch (...) {
      ClearOpenSSLErrors();
    }
  }
  return false;
}

void IndirectRevocationIndex::RemoveIndirectRevocationLists(X509_CRL* crl) {
  // erase_if keeps the order of the remaining entries, so the index stays sorted. Only entries
  // carried by this exact CRL pointer are removed.
  std::erase_if(entries_, [crl](const Entry& entry) { return entry.crl == crl; });
}

void IndirectRevocationIndex::ClearIndirectRevocationLists() { entries_.clear(); }

bool CheckIntendedSite(PKCS7_SIGNER_INFO* signerInfo, TextRange site, bool required) {
  // Registers the two exception types once, before either can be thrown below.
  static const bool registered = [] {
    RegisterExceptionType<IntendedSiteNotPresent>();
    RegisterExceptionType<IntendedSiteDoesNotMatch>();
    return true;
  }();
  (void)registered;
  if (!signerInfo) throw GetQXLIntendedSiteFailed();
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(signerInfo, IntendedSiteNID());
  // An attribute of any type other than OCTET STRING is treated as absent.
  if (value && value->type == V_ASN1_OCTET_STRING) {
    if (OctetStringBytes(value->value.octet_string).View() == site.View()) return true;
    throw IntendedSiteDoesNotMatch();
  }
  if (required) throw IntendedSiteNotPresent();
  return false;
}

X509AttributePtr MakeIntendedSiteAttribute(TextRange site) { return MakeOctetStringAttribute(IntendedSiteNID(), site); }

ASN1StringPtr MakeOctetString(TextRange bytes) {
  ASN1StringPtr string(ASN1_OCTET_STRING_new());
  if (!string) throw NewASN1OctetStringFailed();
  SetOctetString(string.get(), bytes);
  return string;
}

void SetOctetString(ASN1_OCTET_STRING* string, TextRange bytes) {
  // The size check comes first, so the cast to int cannot truncate a range longer than INT_MAX.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      ASN1_OCTET_STRING_set(string, reinterpret_cast<const unsigned char*>(bytes.begin()),
                            static_cast<int>(bytes.size())) == 0) {
    throw ASN1OctetStringSetFailed();
  }
}

ASN1StringPtr DuplicateOctetString(const ASN1_OCTET_STRING* string) {
  ASN1StringPtr copy(ASN1_OCTET_STRING_dup(string));
  if (!copy) throw DuplicateASN1OctetStringFailed();
  return copy;
}

TextRange OctetStringBytes(const ASN1_OCTET_STRING* string) {
  // A null string and a zero-length string both give an empty range.
  if (!string || ASN1_STRING_length(string) <= 0) return TextRange();
  return TextRange(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                   static_cast<std::size_t>(ASN1_STRING_length(string)));
}

long IntegerValue(const ASN1_INTEGER* integer) { return ASN1_INTEGER_get(integer); }

X509AttributePtr MakeOctetStringAttribute(int attributeNid, TextRange bytes) {
  ASN1StringPtr value = MakeOctetString(bytes);
  X509AttributePtr attribute(X509_ATTRIBUTE_create(attributeNid, V_ASN1_OCTET_STRING, value.get()));
  if (!attribute) throw NewX509AttributeFailed();
  // The string is released only after the attribute exists; if creation fails, value still frees
  // it.
  value.release();  // the attribute owns it now
  return attribute;
}

DateTime ReadASN1Time(const ASN1_TIME* time) {
  if (!time) throw InvalidASN1_TIME();
  const int length = ASN1_STRING_length(time);
  const unsigned char* text = ASN1_STRING_get0_data(time);
  // Accepts only the two forms ending in 'Z': 13 characters for UTCTime and 15 for
  // GeneralizedTime. Fractional seconds and explicit offsets therefore fail.
  if ((length != 13 && length != 15) || !text || text[length - 1] != 'Z') throw InvalidASN1_TIME();
  for (int i = 0; i < length - 1; ++i) {
    if (text[i] < '0' || text[i] > '9') throw InvalidASN1_TIME();
  }
  int year = 0;
  const unsigned char* rest = text;
  if (length == 13) {
    year = DigitsValue(text, 2);
    // Two-digit years 00-49 map to 2000-2049 and 50-99 map to 1950-1999; for example,
    // "491231235959Z" gives 2049 and "500101000000Z" gives 1950.
    year += year < 50 ? 2000 : 1900;
    rest += 2;
  } else {
    year = DigitsValue(text, 4);
    rest += 4;
  }
  const Date date(static_cast<std::uint32_t>(year), DigitsValue(rest, 2), static_cast<std::uint8_t>(DigitsValue(rest + 2, 2)));
  const TimeOfDay timeOfDay(static_cast<std::uint8_t>(DigitsValue(rest + 4, 2)),
                            static_cast<std::uint8_t>(DigitsValue(rest + 6, 2)),
                            static_cast<std::uint8_t>(DigitsValue(rest + 8, 2)));
  DateTime value(date, timeOfDay, TimeZoneOffset::FromSeconds(0));
  // Values such as month 13 pass the digit check and are left to IsValid to reject.
  if (!value.IsValid()) throw InvalidASN1_TIME();
  return value;
}

ASN1StringPtr CurrentASN1Time() {
  // X509_gmtime_adj with no target allocates a new time set to now plus zero seconds, which the
  // caller then owns.
  ASN1StringPtr now(X509_gmtime_adj(nullptr, 0));
  if (!now) throw NewASN1UTCTimeNowFailed();
  return now;
}
