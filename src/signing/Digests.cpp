// The digest-name part of the OpenSSL base that the MIME readers need; the full unit replaces it.
#include "signing/Digests.h"
#include <algorithm>
#include <string_view>
int ParseMicalgName(TextRange name) {
  TextRange rest = name;
  if (rest.size() > 3 &&
      (EqualsIgnoreCaseAscii(rest.Sub(0, 4), LiteralRange("pgp-")) ||
       EqualsIgnoreCaseAscii(rest.Sub(0, 4), LiteralRange("rsa-")))) {
    rest = rest.Sub(4);
  }
  if (!rest.empty() && EqualsIgnoreCaseAscii(rest, LiteralRange("md5"))) return kNidMD5;
  if (rest.size() < 3 || !EqualsIgnoreCaseAscii(rest.Sub(0, 3), LiteralRange("sha"))) return 0;
  rest = rest.Sub(3);
  if (!rest.empty() && rest[0] == '-') rest = rest.Sub(1);
  const std::string_view bits = rest.View();
  if (bits == "1") return kNidSHA1;
  if (bits == "224") return kNidSHA224;
  if (bits == "256") return kNidSHA256;
  if (bits == "384") return kNidSHA384;
  if (bits == "512") return kNidSHA512;
  return 0;
}
void DigestNidSet::Insert(int nid) {
  if (nid == 0) return;
  const auto at = std::lower_bound(nids_.begin(), nids_.end(), nid);
  if (at == nids_.end() || *at != nid) nids_.insert(at, nid);
}
bool DigestNidSet::Contains(int nid) const { return std::binary_search(nids_.begin(), nids_.end(), nid); }
