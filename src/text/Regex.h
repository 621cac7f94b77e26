#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

// A group was asked for before a match that has groups.
class URegexNotInitializedError : public DebuggableException {};

// A compiled Perl-syntax pattern and its last match. The engine works on bytes, so pattern and
// subjects are converted from UTF-8 to the deployment encoding first. Belongs to one thread.
class RegexPattern {
 public:
  // A pattern the engine refuses raises boost::regex_error; one that cannot be converted to the
  // deployment encoding raises CharacterSetResult.
  explicit RegexPattern(TextRange pattern, std::uint32_t flags = 0);
  RegexPattern(const RegexPattern& other);
  RegexPattern& operator=(const RegexPattern& other);
  RegexPattern(RegexPattern&&) noexcept;
  RegexPattern& operator=(RegexPattern&&) noexcept;
  ~RegexPattern();

  // Whether the whole subject matches; the groups are kept for Group.
  bool RegexMatch(TextRange subject);
  // Group 0 is the whole match; a group that took no part gives the empty text.
  AutoUString<UTF8> Group(std::size_t index) const;

 private:
  struct Compiled;
  struct GroupSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool matched = false;
  };

  std::shared_ptr<const Compiled> compiled_;
  std::string subject_;
  IANANamedTextEncoding subjectEncoding_;
  std::vector<GroupSpan> groups_;
  std::uint32_t flags_ = 0;
};

inline bool RegexMatch(RegexPattern& pattern, TextRange subject) { return pattern.RegexMatch(subject); }

// UTF-8 text in the deployment encoding (characters it lacks become "?"), cut at its first zero byte.
std::string ToDeploymentEncoding(TextRange utf8);
// A backslash before each of . [ { ( ) \ * + ? | ^ $.
std::string EscapeRegexText(TextRange text);
// Full Unicode lower-casing for the root locale.
AutoUString<UTF8> LowerCaseUtf8(TextRange utf8);
