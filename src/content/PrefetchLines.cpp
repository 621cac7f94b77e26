/*
 * Finds "add prefetch item" lines in an action text and turns each usable one into a DownloadSpec
 * appended to the target. A line is taken either in its relevance form, where the {"..."}
 * expression is unescaped and rejoined with its tail, or in its plain form, which an automaton
 * accepts once three KEY=value pairs follow the command. The resulting text is then searched for
 * url, size, sha1 and sha256 values by matchers that mimic greedy pattern matches by searching
 * from the end. A line without a url, a numeric size, or either hash is dropped, and sha256 is
 * preferred over sha1.
 */
#include "content/PrefetchLines.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "download/DownloadItem.h"
#include "foundation/Numerals.h"
#include "platform/Logging.h"
#include "text/Codecs.h"
#include "text/TextOperations.h"

namespace {

// Seventeen bytes; both forms of a line must contain it, and its length sets the automaton's
// literal states.
constexpr std::string_view kPrefetchCommandText = "add prefetch item";

// The \s class of the pattern engine in the C locale.
bool IsPrefetchSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns the first non-space index at or after i, or the text size when only blanks remain.
std::size_t SkipPrefetchSpaces(std::string_view text, std::size_t i) {
  while (i < text.size() && IsPrefetchSpace(text[i])) ++i;
  return i;
}

// Returns the end of the non-space run starting at i, so [i, result) is a value such as "12" in
// "size=12 url".
std::size_t NonSpaceRunEnd(std::string_view text, std::size_t i) {
  while (i < text.size() && !IsPrefetchSpace(text[i])) ++i;
  return i;
}

// Half-open [begin, end) over the view's bytes; callers keep begin <= end <= size.
TextRange PrefetchSlice(std::string_view text, std::size_t begin, std::size_t end) {
  return TextRange(text.data() + begin, text.data() + end);
}

// Where "KEY\s*=\s*" ends when the key at `at` is followed by it; npos otherwise.
std::size_t AfterKeyAssignment(std::string_view text, std::size_t at, std::size_t keyLength) {
  // The caller has already found the key at `at`; only the "=" and the blanks around it are
  // checked here.
  std::size_t i = SkipPrefetchSpaces(text, at + keyLength);
  if (i >= text.size() || text[i] != '=') return std::string_view::npos;
  return SkipPrefetchSpaces(text, i + 1);
}

// The plain form as a set-of-states automaton, all start positions at once. Reaching the "=" of
// the third pair decides the match: everything after it may match empty.
class PrefetchPlainFormAutomaton {
 public:
  // Each byte moves every live state into next_; the first match ends the run, so later bytes are
  // never read.
  bool Run(std::string_view text) {
    for (const char c : text) {
      nextCount_ = 0;
      // A new stamp per byte lets Add skip duplicates without clearing mark_; it is bumped before
      // any Add, so the zeroed marks never read as already added.
      ++generation_;
      // A fresh attempt starts at every "a", covering all start positions in a single pass.
      if (c == kPrefetchCommandText[0]) Add(1);
      for (int i = 0; i < currentCount_; ++i) {
        if (Step(current_[i], c)) return true;
      }
      current_.swap(next_);
      currentCount_ = nextCount_;
    }
    return false;
  }

 private:
  static constexpr std::string_view kKeys[5] = {"size", "url", "sha1", "sha256", "name"};
  // With 17 bytes, states 1..16 are partial literal matches and state 17 is the blank run after
  // it; state 0 is never added.
  static constexpr int kLiteral = static_cast<int>(kPrefetchCommandText.size());  // states 1..16 in the literal
  static constexpr int kAfterLiteral = kLiteral;                                  // \s* before the first key
  static constexpr int kPairBase = kLiteral + 1;
  // Each key gets six states, enough for "sha256", plus four for before "=", after "=", in the
  // value and after it, so kStates is 18 + 3 * 34 = 120.
  static constexpr int kPairStates = 5 * 6 + 4;
  static constexpr int kStates = kPairBase + 3 * kPairStates;

  static int KeyState(int pair, int key, int offset) { return kPairBase + pair * kPairStates + key * 6 + offset; }
  static int BeforeEquals(int pair) { return kPairBase + pair * kPairStates + 30; }
  static int AfterEquals(int pair) { return BeforeEquals(pair) + 1; }
  static int InValue(int pair) { return BeforeEquals(pair) + 2; }
  static int AfterValue(int pair) { return BeforeEquals(pair) + 3; }

  void StartKeys(int pair, char c) {
    for (int k = 0; k < 5; ++k) {
      if (kKeys[k][0] == c) Add(KeyState(pair, k, 1));
    }
  }

  // Returns true on a match.
  bool Step(int s, char c) {
    const bool space = IsPrefetchSpace(c);
    if (s < kLiteral) {
      // Matching the last byte moves straight to state 17, which then allows blanks or the first
      // byte of a key.
      if (c == kPrefetchCommandText[s]) Add(s + 1 == kLiteral ? kAfterLiteral : s + 1);
      return false;
    }
    if (s == kAfterLiteral) {
      if (space) Add(s);
      StartKeys(0, c);
      return false;
    }
    // Example: state 52 gives pair 1 and local 0, the state that has read the first byte of "size"
    // in the second pair.
    const int pair = (s - kPairBase) / kPairStates;
    const int local = (s - kPairBase) % kPairStates;
    if (local < 30) {
      const int key = local / 6;
      const int offset = local % 6;
      if (kKeys[key][offset] != c) return false;
      // "sha1" and "sha256" both start on "s" and run side by side until the fourth byte separates
      // them.
      Add(offset + 1 == static_cast<int>(kKeys[key].size()) ? BeforeEquals(pair) : s + 1);
      return false;
    }
    switch (local - 30) {
      case 0:  // \s* before "="
        if (c == '=') {
          // Pair 2 never gets past "=", so StartKeys is never called with pair 3, which would lie
          // outside the arrays.
          if (pair == 2) return true;
          Add(AfterEquals(pair));
        } else if (space) {
          Add(s);
        }
        return false;
      case 1:  // \s* after "="
        // Because the value may be empty, the next key may also begin on this byte through
        // StartKeys below.
        Add(space ? s : InValue(pair));
        break;
      case 2:  // \S*
        // "\S*\s*" needs no separator, so a key may start inside the value itself, just as in the
        // pattern.
        Add(space ? AfterValue(pair) : s);
        break;
      default:  // \s* after the value
        if (space) Add(s);
        break;
    }
    // Example: in "size=1url=", the "u" both extends the value "1" and starts "url" in the next
    // pair.
    StartKeys(pair + 1, c);
    return false;
  }

  // Only the live states are visited, so a long line costs a few steps per byte.
  void Add(int state) {
    // Each state is added at most once per byte, so next_ never holds more than kStates entries.
    if (mark_[state] == generation_) return;
    mark_[state] = generation_;
    next_[nextCount_++] = state;
  }

  std::array<int, kStates> current_{};
  std::array<int, kStates> next_{};
  std::array<std::uint32_t, kStates> mark_{};
  std::uint32_t generation_ = 0;
  int currentCount_ = 0;
  int nextCount_ = 0;
};

// Nothing is built when debug is off or the debug level is disabled.
void LogPrefetchDebug(bool debug, std::initializer_list<TextRange> parts) {
  if (!debug || !IsLogLevelEnabled(LiteralRange("debug"))) return;
  LogStatement statement(LiteralRange("debug"));
  for (const TextRange part : parts) statement << part;
}

AutoUString<UTF8> DecodeIfEscaped(TextRange text) {
  // URL decoding runs only when an encoded "%" ("%25") appears; otherwise the bytes are copied
  // unchanged.
  if (ContainsText(text, LiteralRange("%25"))) return UrlDecodeToUString(text);
  return AutoUString<UTF8>(text);
}

}  // namespace

namespace PrefetchLinePatterns {

bool PlainForm(TextRange text) {
  const std::string_view view = text.View();
  // The automaton also restarts at each "a", so starting at the first literal only skips bytes
  // that cannot begin a match.
  const std::size_t first = view.find(kPrefetchCommandText);
  if (first == std::string_view::npos) return false;
  PrefetchPlainFormAutomaton automaton;
  return automaton.Run(view.substr(first));
}

bool RelevanceForm(TextRange text, TextRange& expression, TextRange& rest) {
  const std::string_view view = text.View();
  // The expression always ends at the last "\"}" of the line, whichever literal occurrence opened
  // it.
  const std::size_t close = view.rfind("\"}");
  if (close == std::string_view::npos) return false;
  for (std::size_t at = view.find(kPrefetchCommandText); at != std::string_view::npos;
       at = view.find(kPrefetchCommandText, at + 1)) {
    const std::size_t open = SkipPrefetchSpaces(view, at + kPrefetchCommandText.size());
    // An occurrence not followed by blanks and "{\"" is skipped and the next one is tried.
    if (view.compare(open, 2, "{\"") != 0) continue;
    const std::size_t inner = open + 2;
    // "(.+)" is greedy: it ends at the last closing quote and brace, and needs one character.
    if (close < inner + 1) return false;
    expression = PrefetchSlice(view, inner, close);
    rest = PrefetchSlice(view, close + 2, view.size());
    return true;
  }
  return false;
}

bool SettingDefault(TextRange text, TextRange& value, TextRange& rest) {
  constexpr std::string_view kOpen = "{value of setting \"";
  constexpr std::string_view kClient = "\" of client";
  const std::string_view view = text.View();
  const std::size_t open = view.find(kOpen);
  const std::size_t close = view.rfind("\"}");
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const std::size_t from = open + kOpen.size();
  // The greedy ".*" tries the last " of client" first.
  for (std::size_t at = view.rfind(kClient); at != std::string_view::npos && at >= from;
       at = at == 0 ? std::string_view::npos : view.rfind(kClient, at - 1)) {
    std::size_t i = SkipPrefetchSpaces(view, at + kClient.size());
    if (i >= view.size() || view[i] != '|') continue;
    i = SkipPrefetchSpaces(view, i + 1);
    if (i >= view.size() || view[i] != '"') continue;
    const std::size_t inner = i + 1;
    if (close < inner) continue;
    value = PrefetchSlice(view, inner, close);
    rest = PrefetchSlice(view, close + 2, view.size());
    return true;
  }
  return false;
}

bool KeyValue(TextRange text, TextRange key, TextRange& value) {
  const std::string_view view = text.View();
  const std::string_view keyView = key.View();
  // An empty key would match at every position.
  if (keyView.empty()) return false;
  // The leading greedy ".*" makes the last usable occurrence of the key win.
  for (std::size_t at = view.rfind(keyView); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : view.rfind(keyView, at - 1)) {
    const std::size_t start = AfterKeyAssignment(view, at, keyView.size());
    // The value must have at least one non-space byte, so "url=" at the end of the text is passed
    // over.
    if (start == std::string_view::npos || start >= view.size()) continue;
    value = PrefetchSlice(view, start, NonSpaceRunEnd(view, start));
    return true;
  }
  return false;
}

bool UrlWithRelevance(TextRange text, TextRange& url) {
  const std::string_view view = text.View();
  constexpr std::string_view kKey = "url";
  std::size_t last = view.rfind(kKey);
  // Without any "{" no value can hold a closed brace group.
  if (last == std::string_view::npos || view.find('{') == std::string_view::npos) return false;
  const std::size_t n = view.size();
  // For each position: the first "}" at or after it, the end of its run of non-space bytes, and
  // the last "{" before it that opens a non-empty, closed "{[^}]+}". Keys sharing one long run then
  // cost a step each.
  std::vector<std::uint32_t> nextClose(n + 1);
  nextClose[n] = static_cast<std::uint32_t>(n);
  for (std::size_t i = n; i-- > 0;) nextClose[i] = view[i] == '}' ? static_cast<std::uint32_t>(i) : nextClose[i + 1];
  std::vector<std::uint32_t> runEnd(n + 1);
  runEnd[n] = static_cast<std::uint32_t>(n);
  for (std::size_t i = n; i-- > 0;)
    runEnd[i] = IsPrefetchSpace(view[i]) ? static_cast<std::uint32_t>(i) : runEnd[i + 1];
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> lastOpenBefore(n + 1);
  lastOpenBefore[0] = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    // A "{" counts only when it is followed by at least one non-"}" byte and some "}" appears
    // later.
    const bool opens = view[i] == '{' && i + 1 < n && view[i + 1] != '}' && nextClose[i + 1] < n;
    lastOpenBefore[i + 1] = opens ? static_cast<std::uint32_t>(i) : lastOpenBefore[i];
  }
  for (std::size_t at = last; at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : view.rfind(kKey, at - 1)) {
    const std::size_t start = AfterKeyAssignment(view, at, kKey.size());
    if (start == std::string_view::npos) continue;
    // The last qualifying "{" before the end of the value's non-space run; it must lie inside that
    // run.
    const std::uint32_t open = lastOpenBefore[runEnd[start]];
    if (open == kNone || open < start) continue;
    const std::size_t close = nextClose[open + 1];
    url = PrefetchSlice(view, start, runEnd[close + 1]);
    return true;
  }
  return false;
}

}  // namespace PrefetchLinePatterns

void ParsePrefetchLine(TextRange line, std::vector<DownloadSpec>& target, bool debug) {
  LogPrefetchDebug(debug, {LiteralRange("parse line: "), line});
  AutoUString<UTF8> working;
  TextRange expression;
  TextRange rest;
  // Lines matching neither form add nothing.
  if (PrefetchLinePatterns::RelevanceForm(line, expression, rest)) {
    working = DecodeIfEscaped(expression);
    working.Append(rest);
    LogPrefetchDebug(debug, {LiteralRange("line with relevance expanded to: "), working.Range_()});
  } else if (PrefetchLinePatterns::PlainForm(line)) {
    working.Assign(line);
  } else {
    return;
  }
  const TextRange text = working.Range_();

  AutoUString<UTF8> url;
  TextRange found;
  // A url holding a brace group is unescaped, and a setting-default wrapper is replaced by its
  // default value followed by whatever came after it.
  if (PrefetchLinePatterns::UrlWithRelevance(text, found)) {
    url = DecodeIfEscaped(found);
    TextRange value;
    TextRange after;
    if (PrefetchLinePatterns::SettingDefault(url.Range_(), value, after)) url = Concat(value, after);
  } else if (PrefetchLinePatterns::KeyValue(text, LiteralRange("url"), found)) {
    url.Assign(found);
  }

  TextRange size;
  if (PrefetchLinePatterns::KeyValue(text, LiteralRange("size"), size)) {
    std::uint64_t value = 0;
    // A size that is present but not a valid unsigned 64-bit numeral drops the line without
    // logging a failure.
    if (ParseUnsigned64Code(size, value) != kNumeralOk) return;
  }
  TextRange sha1;
  TextRange sha256;
  PrefetchLinePatterns::KeyValue(text, LiteralRange("sha1"), sha1);
  PrefetchLinePatterns::KeyValue(text, LiteralRange("sha256"), sha256);

  LogPrefetchDebug(debug, {LiteralRange("  URL="), url.Range_(), LiteralRange(", SIZE="), size});
  LogPrefetchDebug(debug, {LiteralRange("  SHA1= "), sha1, LiteralRange(", SHA256="), sha256});
  // A spec needs a url, a size text and at least one hash; the size is passed on as text, not as
  // the parsed number.
  if (url.IsEmpty() || size.empty() || (sha1.empty() && sha256.empty())) {
    LogPrefetchDebug(debug, {LiteralRange("***PARSE FAILED")});
    return;
  }
  // With both hashes present, only sha256 is used.
  const AutoUString<UTF8> hashSpec =
      sha256.empty() ? Concat(LiteralRange("sha1:"), sha1) : Concat(LiteralRange("sha256:"), sha256);
  target.emplace_back(url.Range_(), size, hashSpec.Range_(), TextRange(), true, true, 0, false);
}

void SplitPrefetchLines(TextRange action, std::vector<DownloadSpec>& target, bool debug) {
  const std::string_view view = action.View();
  // A text without the command anywhere is skipped without splitting it.
  if (view.find(kPrefetchCommandText) == std::string_view::npos) return;
  std::size_t begin = 0;
  // Using <= keeps a final line after the last newline, so "a\n" yields "a" and an empty line,
  // which adds nothing.
  while (begin <= view.size()) {
    std::size_t end = view.find('\n', begin);
    if (end == std::string_view::npos) end = view.size();
    ParsePrefetchLine(PrefetchSlice(view, begin, end), target, debug);
    begin = end + 1;
  }
}
