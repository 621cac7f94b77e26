/*
 * Patterns and subjects are converted from UTF-8 to the deployment encoding through a converter
 * cached per thread, then compiled and matched by Boost.Regex on those bytes. A match is kept as
 * offsets into the converted subject, so Group can convert one group back to UTF-8 with the same
 * encoding. Copies share the compiled expression through a shared_ptr, while each keeps its own
 * subject and groups.
 */
#include "text/Regex.h"

#include <unicode/localpointer.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cstring>
#include <optional>

struct RegexPattern::Compiled {
  boost::regex expression;
};

namespace {

// Opening a converter costs about as much as a short match, so each thread keeps the one it used
// last; every conversion call resets the converter's state first.
ICUConverter& RegexConverterFor(const IANANamedTextEncoding& encoding) {
  struct Cached {
    std::string name;
    std::optional<ICUConverter> converter;
  };
  // Each thread has its own cache, so no lock is needed; a different encoding name reopens the
  // converter.
  thread_local Cached cached;
  const std::string name = encoding.NameStr();
  if (!cached.converter || cached.name != name) {
    // If opening throws, the cache stays empty and the name unchanged, so the next call tries
    // again.
    cached.converter.reset();
    cached.converter.emplace(name, kInvalidCharacterSubstitute, true);
    cached.name = name;
  }
  return *cached.converter;
}

std::string DeploymentBytesOf(TextRange utf8, IANANamedTextEncoding* usedEncoding) {
  // Read at every call: patterns compiled at start-up still see the encoding set later.
  const IANANamedTextEncoding deployment = DeploymentTextEncoding();
  AutoUString<IANANamedTextEncoding> converted;
  const CharacterSetResult r = RegexConverterFor(deployment).FromUtf8Named(utf8, converted);
  if (!r.IsSuccess()) throw r;
  if (usedEncoding) *usedEncoding = deployment;
  const std::string_view bytes = converted.View();
  // find gives npos when there is no zero byte, and min then keeps the whole size; "ab\0c" becomes
  // "ab".
  return std::string(bytes.substr(0, std::min(bytes.find('\0'), bytes.size())));
}

constexpr char kRegexMetacharacters[] = ".[{()\\*+?|^$";

}  // namespace

std::string ToDeploymentEncoding(TextRange utf8) { return DeploymentBytesOf(utf8, nullptr); }

RegexPattern::RegexPattern(TextRange pattern, std::uint32_t flags) : flags_(flags) {
  const std::string bytes = ToDeploymentEncoding(pattern);
  auto compiled = std::make_shared<Compiled>();
  // assign raises boost::regex_error for a bad pattern before compiled_ is set.
  compiled->expression.assign(bytes, boost::regex::perl);
  compiled_ = std::move(compiled);
}

RegexPattern::RegexPattern(const RegexPattern& other) = default;
RegexPattern& RegexPattern::operator=(const RegexPattern& other) = default;
RegexPattern::RegexPattern(RegexPattern&&) noexcept = default;
RegexPattern& RegexPattern::operator=(RegexPattern&&) noexcept = default;
RegexPattern::~RegexPattern() = default;

bool RegexPattern::RegexMatch(TextRange subject) {
  // The converted subject is kept because group spans are offsets into it, and its encoding
  // because Group decodes with it.
  subject_ = DeploymentBytesOf(subject, &subjectEncoding_);
  boost::smatch results;
  const bool matched = boost::regex_match(subject_, results, compiled_->expression,
                                          static_cast<boost::match_flag_type>(flags_));
  groups_.clear();
  for (std::size_t i = 0; i < results.size(); ++i) {
    GroupSpan span;
    span.matched = results[i].matched;
    if (span.matched) {
      span.offset = static_cast<std::size_t>(results[i].first - subject_.cbegin());
      span.length = static_cast<std::size_t>(results[i].length());
    }
    groups_.push_back(span);
  }
  return matched;
}

AutoUString<UTF8> RegexPattern::Group(std::size_t index) const {
  // Fewer than two spans means no capturing group to give, so even group 0 is refused then.
  if (groups_.size() < 2) throw URegexNotInitializedError();
  // An out-of-range, non-participating or empty group gives empty text without any conversion.
  if (index >= groups_.size() || !groups_[index].matched || groups_[index].length == 0) return AutoUString<UTF8>();
  const GroupSpan& span = groups_[index];
  // Decoded with the encoding the subject was converted to, so non-ASCII groups come back intact.
  AutoUString<UTF8> text;
  const CharacterSetResult r =
      RegexConverterFor(subjectEncoding_).ToUtf8(EncodedTextRange(subjectEncoding_, TextRange(subject_.data() + span.offset, span.length)), text);
  if (!r.IsSuccess()) throw r;
  return text;
}

std::string EscapeRegexText(TextRange text) {
  std::string out = text.Str();
  std::size_t pos = out.find_first_of(kRegexMetacharacters);
  while (pos != std::string::npos) {
    out.insert(pos, 1, '\\');
    // pos + 2 skips the inserted backslash and the character it escapes: "a.b" becomes "a\.b" and
    // the search resumes at 3.
    pos = out.find_first_of(kRegexMetacharacters, pos + 2);
  }
  return out;
}

AutoUString<UTF8> LowerCaseUtf8(TextRange utf8) {
  if (utf8.empty()) return AutoUString<UTF8>();
  // ICU takes int32_t lengths, so longer input cannot be passed.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw ICUResult(U_INDEX_OUTOFBOUNDS_ERROR, "ucasemap_utf8ToLower");
  UErrorCode err = U_ZERO_ERROR;
  icu::LocalUCaseMapPointer caseMap(ucasemap_open("", 0, &err));
  if (U_FAILURE(err)) throw ICUResult(err, "ucasemap_open");
  // The first attempt uses the input's size; lower-casing can lengthen UTF-8 ("İ", 2 bytes,
  // becomes 3), and ICU then reports the length needed, which the second attempt uses.
  std::size_t capacity = utf8.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    AutoUString<UTF8> out(0, static_cast<std::uint32_t>(capacity));
    err = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(caseMap.getAlias(), out.Start(), static_cast<int32_t>(out.Capacity()),
                                                 utf8.begin(), static_cast<int32_t>(utf8.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    if (U_FAILURE(err)) throw ICUResult(err, "ucasemap_utf8ToLower");
    out.SetEnd(out.Start() + written);
    return out;
  }
  throw ICUResult(U_BUFFER_OVERFLOW_ERROR, "ucasemap_utf8ToLower");
}
