#pragma once

// The system's comparison of X.509 names. Entries that carry per-issue settings are ignored, letter
// case and inner runs of blanks of PrintableString values do not count, and the name equivalence
// pairs make two differently written names of one holder compare equal.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

typedef struct X509_name_entry_st X509_NAME_ENTRY;

// Order of two byte strings ignoring C white space at both ends, letter case (C tolower) and the
// length of inner runs of white space.
int CompareCaseFoldedText(TextRange left, TextRange right);

// A PrintableString entry whose value starts like "CustomActions:" or "CustomRetrievedProperties:"
// (as far as the shorter of value and prefix goes, so an empty value counts too).
bool IsIgnoredNameEntry(const X509_NAME_ENTRY* entry);

// 0 when equal under the rules above, entries matched from the last one backwards; otherwise a value
// whose sign orders the names.
int CompareX509Names(const X509_NAME* a, const X509_NAME* b);

// 0 also when both names belong to the subject names of one equivalence pair.
int CompareX509NamesWithEquivalents(const X509_NAME* a, const X509_NAME* b);

// The process-wide pairs of certificates whose subject names are equivalent. The deployment gives
// them as Base64 text of DER certificates at start-up; they are decoded on first use. No texts, no
// pairs: every name stays distinct.
class NameEquivalencePairs {
 public:
  using TextPair = std::pair<std::string, std::string>;
  using Pair = std::pair<X509Ptr, X509Ptr>;

  // The pairs, decoded from the registered texts on first use; a text that is no certificate raises
  // CreateX509Failed on every use until the texts are replaced.
  static std::shared_ptr<const NameEquivalencePairs> Instance();
  // Registers the Base64 texts of the pairs (a start-up registration); the next Instance() decodes them.
  static void SetCertificateTexts(std::vector<TextPair> texts);

  std::size_t Size() const { return pairs_.size(); }
  const Pair& At(std::size_t index) const { return pairs_[index]; }
  // True when each name equals a subject name of the same pair.
  bool AreEquivalent(const X509_NAME* a, const X509_NAME* b) const;

 private:
  std::vector<Pair> pairs_;
};
