/*
 * Compares X.509 names entry by entry from the last entry backwards, skipping entries that
 * IsIgnoredNameEntry picks out. Each compared pair of entries is ordered by string type, then
 * value, then set index, then attribute object. NameEquivalencePairs keeps its Base64 certificate
 * texts in one process-wide, mutex-guarded state. SetCertificateTexts replaces the texts and drops
 * the decoded pairs, and Instance decodes them once into a shared immutable object.
 * CompareX509NamesWithEquivalents consults that object before falling back to the plain
 * comparison.
 */
#include "signing/X509Names.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "signing/X509Certificates.h"

namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching isspace and tolower as negative
// values, which the C library leaves undefined.
bool IsCSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
int CLower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

// An all-blank range ends up empty, with begin moved all the way to end.
TextRange TrimCSpace(TextRange text) {
  const char* begin = text.begin();
  const char* end = text.end();
  while (begin < end && IsCSpace(*begin)) ++begin;
  while (end > begin && IsCSpace(end[-1])) --end;
  return TextRange(begin, end);
}

TextRange ValueBytes(const ASN1_STRING* value) {
  const int length = ASN1_STRING_length(value);
  // A zero or negative length gives an empty range, so the data pointer of an empty value is never
  // read.
  if (length <= 0) return TextRange();
  return TextRange(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(length));
}

int CompareLengths(TextRange a, TextRange b) {
  // The subtraction is done in long long so that the difference of two size_t values keeps its
  // sign; sizes 3 and 5 give -2.
  return static_cast<int>(static_cast<long long>(a.size()) - static_cast<long long>(b.size()));
}

// Values of one ASN.1 type, compared as the name comparison needs.
int CompareEntryValues(const X509_NAME_ENTRY* entryA, const ASN1_STRING* valueA, const ASN1_STRING* valueB) {
  const TextRange a = ValueBytes(valueA);
  const TextRange b = ValueBytes(valueB);
  const int type = ASN1_STRING_type(valueA);
  // PrintableString is checked before lengths, because trimming and collapsing blanks can make
  // values of different lengths equal, such as " Foo  Bar" and "foo bar".
  if (type == V_ASN1_PRINTABLESTRING) return CompareCaseFoldedText(a, b);
  if (a.size() != b.size()) return CompareLengths(a, b);
  // Only emailAddress values are compared case-blind; the lengths are equal at this point, so
  // indexing b stays in bounds.
  if (type == V_ASN1_IA5STRING && OBJ_obj2nid(X509_NAME_ENTRY_get_object(entryA)) == NID_pkcs9_emailAddress) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int difference = CLower(a[i]) - CLower(b[i]);
      if (difference != 0) return difference;
    }
    return 0;
  }
  // memcmp is skipped for empty values, and its result is reduced to -1, 0 or 1.
  const int order = a.empty() ? 0 : std::memcmp(a.begin(), b.begin(), a.size());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The entry at the position, moving down past ignored entries and counting them; null when the
// position falls below the first entry.
const X509_NAME_ENTRY* NextComparedEntry(const X509_NAME* name, int position, int& skipped) {
  // A starting position below zero returns null at once.
  while (position >= 0) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, position);
    if (!IsIgnoredNameEntry(entry)) return entry;
    ++skipped;
    --position;
  }
  return nullptr;
}

// texts holds what SetCertificateTexts registered; built stays null until the next Instance
// decodes those texts.
struct NameEquivalenceState {
  std::mutex lock;
  std::vector<NameEquivalencePairs::TextPair> texts;
  std::shared_ptr<const NameEquivalencePairs> built;
};

NameEquivalenceState& EquivalenceState() {
  static auto* state = new NameEquivalenceState;  // read by verifications until the process ends
  return *state;
}

}  // namespace

// Walk-through for "a  B" against "A b": the 'a's match, then both sides are at blanks and skip
// their runs, then the 'b's match, and the result is 0.
int CompareCaseFoldedText(TextRange left, TextRange right) {
  left = TrimCSpace(left);
  right = TrimCSpace(right);
  const char* l = left.begin();
  const char* r = right.begin();
  const char* const lEnd = left.end();
  const char* const rEnd = right.end();
  while (l < lEnd && r < rEnd) {
    const int difference = CLower(*l) - CLower(*r);
    if (difference != 0) return difference;
    ++l;
    ++r;
    // Runs are collapsed only when both sides are at a blank; a blank facing a letter differs at
    // the next comparison.
    if (l < lEnd && r < rEnd && IsCSpace(*l) && IsCSpace(*r)) {
      while (l < lEnd && IsCSpace(*l)) ++l;
      while (r < rEnd && IsCSpace(*r)) ++r;
    }
  }
  // Whatever is left over decides the order: "ab" against "abc" gives 0 - 1 = -1.
  return static_cast<int>((lEnd - l) - (rEnd - r));
}

bool IsIgnoredNameEntry(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  if (!value || ASN1_STRING_type(value) != V_ASN1_PRINTABLESTRING) return false;
  const TextRange bytes = ValueBytes(value);
  for (const TextRange prefix : {LiteralRange("CustomActions:"), LiteralRange("CustomRetrievedProperties:")}) {
    const std::size_t n = bytes.size() < prefix.size() ? bytes.size() : prefix.size();
    // An empty value gives n == 0 and counts as ignored. A value that is a prefix of a listed
    // prefix also counts: "Custom" matches the first 6 bytes of "CustomActions:".
    if (n == 0 || std::memcmp(bytes.begin(), prefix.begin(), n) == 0) return true;
  }
  return false;
}

int CompareX509Names(const X509_NAME* a, const X509_NAME* b) {
  const int countA = X509_NAME_entry_count(a);
  const int countB = X509_NAME_entry_count(b);
  int i = 0;
  int skippedA = 0;
  int skippedB = 0;
  // i counts compared pairs, and each position skips the entries already compared or skipped.
  // Example: 3 entries with the last one ignored gives position 2, which is skipped, so entry 1 is
  // used; the next round uses position 3-1-1-1 = 0.
  while (i < countA - skippedA && i < countB - skippedB) {
    const X509_NAME_ENTRY* entryA = NextComparedEntry(a, countA - 1 - i - skippedA, skippedA);
    const X509_NAME_ENTRY* entryB = NextComparedEntry(b, countB - 1 - i - skippedB, skippedB);
    // Null means every remaining entry of that name is ignored.
    if (!entryA || !entryB) break;
    const ASN1_STRING* valueA = X509_NAME_ENTRY_get_data(entryA);
    const ASN1_STRING* valueB = X509_NAME_ENTRY_get_data(entryB);
    const int typeA = ASN1_STRING_type(valueA);
    const int typeB = ASN1_STRING_type(valueB);
    // The same text under different string types never compares equal.
    if (typeA != typeB) return typeA - typeB;
    if (const int order = CompareEntryValues(entryA, valueA, valueB); order != 0) return order;
    const int setA = X509_NAME_ENTRY_set(entryA);
    const int setB = X509_NAME_ENTRY_set(entryB);
    if (setA != setB) return setA - setB;
    if (const int order = OBJ_cmp(X509_NAME_ENTRY_get_object(entryA), X509_NAME_ENTRY_get_object(entryB));
        order != 0) {
      return order;
    }
    ++i;
  }
  // The count of entries not skipped decides the order, so names that agree on every compared
  // entry differ only if one of them has more entries.
  return (countA - skippedA) - (countB - skippedB);
}

int CompareX509NamesWithEquivalents(const X509_NAME* a, const X509_NAME* b) {
  const std::shared_ptr<const NameEquivalencePairs> pairs = NameEquivalencePairs::Instance();
  // Instance raises when a registered text does not decode.
  if (pairs->AreEquivalent(a, b)) return 0;
  return CompareX509Names(a, b);
}

bool NameEquivalencePairs::AreEquivalent(const X509_NAME* a, const X509_NAME* b) const {
  for (const Pair& pair : pairs_) {
    const X509_NAME* first = X509_get_subject_name(pair.first.get());
    const X509_NAME* second = X509_get_subject_name(pair.second.get());
    // Either name may match either side of the pair, including both names matching the same side.
    const bool aInPair = CompareX509Names(a, first) == 0 || CompareX509Names(a, second) == 0;
    if (aInPair && (CompareX509Names(b, first) == 0 || CompareX509Names(b, second) == 0)) return true;
  }
  return false;
}

std::shared_ptr<const NameEquivalencePairs> NameEquivalencePairs::Instance() {
  NameEquivalenceState& state = EquivalenceState();
  std::lock_guard guard(state.lock);
  // A failed decode raises before built is set, so the next call tries the decode again.
  if (!state.built) {
    auto pairs = std::make_shared<NameEquivalencePairs>();
    for (const TextPair& texts : state.texts) {
      pairs->pairs_.emplace_back(CreateX509FromBase64(StringRange(texts.first)),
                                 CreateX509FromBase64(StringRange(texts.second)));
    }
    state.built = std::move(pairs);
  }
  // Callers keep their copy of the pairs even after SetCertificateTexts resets built.
  return state.built;
}

void NameEquivalencePairs::SetCertificateTexts(std::vector<TextPair> texts) {
  NameEquivalenceState& state = EquivalenceState();
  std::lock_guard guard(state.lock);
  state.texts = std::move(texts);
  // The reset makes the next Instance decode the new texts.
  state.built.reset();
}
