#pragma once
// The digest-name part of the OpenSSL base that the MIME readers need; the full unit replaces it.
#include <cstddef>
#include <vector>
#include "text/TextRange.h"
constexpr int kNidMD5 = 4;
constexpr int kNidSHA1 = 64;
constexpr int kNidSHA256 = 672;
constexpr int kNidSHA384 = 673;
constexpr int kNidSHA512 = 674;
constexpr int kNidSHA224 = 675;
int ParseMicalgName(TextRange name);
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
