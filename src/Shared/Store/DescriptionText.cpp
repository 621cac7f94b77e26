/*
 * Turns a stored description into UTF-8 text and picks out its message and link pieces with
 * regular expressions. ReadTovrelDescription first expands include comments from a folder,
 * recursively, under a depth limit and a byte budget shared by every include. It then converts the
 * result from the body's charset and takes the message between marker comments and each marked
 * prelink, href, link and postlink group. Other calls search a body for its message between
 * include tags, or for the anchor naming a content ID. BodyLinkAnchors collects anchor IDs once,
 * so callers can skip the search for IDs that no anchor names.
 */
#include "Shared/Store/DescriptionText.h"

#include <boost/regex.hpp>

#include <string_view>

#include "platform/CodePages.h"
#include "platform/FileAccess.h"
#include "signing/MimeHeaders.h"
#include "text/AnsiText.h"
#include "text/DataStreams.h"
#include "text/Regex.h"
#include "text/Transcoders.h"

namespace {

constexpr std::uint32_t kWindows1252 = 1252;

// Each pattern is built once, on first use, as a function-local static.
const boost::regex& IncludePattern() {
  static const boost::regex pattern("<!--#include file=\"([^\"]*)\"-->", boost::regex::perl);
  return pattern;
}

const boost::regex& MessagePattern() {
  // The lazy group stops at the first end marker after the start marker.
  static const boost::regex pattern("<!-- StartQXLTovrelMessage -->(.*?)<!-- EndQXLTovrelMessage -->",
                                    boost::regex::perl);
  return pattern;
}

const boost::regex& LinkPattern() {
  // The href is the first quoted href value between the prelink and link markers.
  static const boost::regex pattern(
      "<!-- StartQXLTovrelPrelink -->(.*?)<!-- EndQXLTovrelPrelink -->.*?href=\"(.*?)\".*?"
      "<!-- StartQXLTovrelLink -->(.*?)<!-- EndQXLTovrelLink -->.*?"
      "<!-- StartQXLTovrelPostlink -->(.*?)<!-- EndQXLTovrelPostlink -->",
      boost::regex::perl);
  return pattern;
}

// Kept as text without a capture group, so the patterns built from it keep their own groups
// numbered from 1.
const std::string& IncludeTagPattern() {
  static const std::string tag = "<!--#include file=\"[^\"]*\"-->";
  return tag;
}

// The message is the text between the second and third include tags of the first such run.
const boost::regex& BodyMessagePattern() {
  static const boost::regex pattern(
      IncludeTagPattern() + ".*?" + IncludeTagPattern() + "(.*?)" + IncludeTagPattern(), boost::regex::perl);
  return pattern;
}

// An unmatched group gives an empty range at the match start instead of null positions.
TextRange SubMatch(const boost::cmatch& match, int index) {
  if (!match[index].matched) return TextRange(match[0].first, match[0].first);
  return TextRange(match[index].first, match[index].second);
}

// Collects a file's bytes, refusing more than the room left for includes.
class CappedAppender : public DataReceiver {
 public:
  CappedAppender(std::string& target, std::uint64_t room) : target_(target), room_(room) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    const auto n = static_cast<std::uint64_t>(end - begin);
    // The check comes before appending, so a chunk that would go over the budget is not partly
    // added; the whole expansion fails.
    if (n > room_) throw DescriptionIncludeLimitExceeded(LiteralRange("Included description files are too large."));
    room_ -= n;
    target_.append(begin, end);
  }
  void End() override {}
  std::uint64_t Room() const { return room_; }

 private:
  std::string& target_;
  std::uint64_t room_;
};

std::string ExpandIncludesAt(const std::string& text, const FileLocation& folder, int depth, std::uint64_t& room) {
  boost::smatch match;
  std::string out;
  auto from = text.cbegin();
  while (boost::regex_search(from, text.cend(), match, IncludePattern())) {
    // The depth is checked only when an include is found, so a file at the deepest level with no
    // includes is accepted.
    if (depth >= kMaxIncludeDepth)
      throw DescriptionIncludeLimitExceeded(LiteralRange("Included description files nest too deeply."));
    out.append(from, match[0].first);
    const std::string name(match[1].first, match[1].second);
    // The name is read in the content ANSI encoding and passed through ValidateFileName before it
    // is joined to the folder.
    const AutoUString<UTF8> validName = ValidateFileName(ContentAnsiToUtf8(StringRange(name)).Range_());
    std::string included;
    CappedAppender appender(included, room);
    ReadFileInto(FileLocation::Join(folder, validName.Range_()), appender);
    // Handing the remaining room back means nested and later includes draw on one budget.
    room = appender.Room();
    // Nested includes are resolved against the same folder, not the including file's own location.
    out += ExpandIncludesAt(included, folder, depth + 1, room);
    from = match[0].second;
  }
  out.append(from, text.cend());
  return out;
}

AutoUString<UTF8> StrictCodePageToUtf8(TextRange bytes, std::uint32_t codePage) {
  // MB_ERR_INVALID_CHARS asks for invalid byte sequences to be refused rather than replaced.
  const std::u16string wide = WideFromCodePage(bytes, codePage, WindowsPlatform::MB_ERR_INVALID_CHARS);
  return TranscodeU16ToU8(TextRange16(wide.data(), wide.size()));
}

}  // namespace

AutoUString<UTF8> ContentAnsiToUtf8(TextRange bytes) {
  if (GetACP() == WindowsPlatform::CP_UTF8) {
    // On a UTF-8 system, valid UTF-8 is returned unchanged; anything else is read as Windows-1252.
    if (ValidateUtf8(bytes).IsSuccess()) return AutoUString<UTF8>(bytes);
    const std::u16string wide = WideFromCodePage(bytes, kWindows1252, 0);
    return TranscodeU16ToU8(TextRange16(wide.data(), wide.size()), 0);
  }
  return Utf8FromAnsi(bytes);
}

std::string ExpandIncludes(const std::string& text, const FileLocation& folder) {
  // Each top-level call starts with the full kMaxIncludedBytes budget.
  std::uint64_t room = kMaxIncludedBytes;
  return ExpandIncludesAt(text, folder, 0, room);
}

std::unique_ptr<TovrelDescription> ReadTovrelDescription(const FileLocation& folder,
                                                         const AutoUString<IANANamedTextEncoding>& body) {
  const TextRange charset = body.Encoding().Name();
  // "us-ascii" bodies are read in the system ANSI code page, which on a UTF-8 system takes the
  // lenient path below.
  const bool ansi = SameCharset(charset, LiteralRange("us-ascii"));
  const std::uint32_t codePage = ansi ? WindowsPlatform::CP_ACP : CodePageFromEncodingName(body.Encoding());
  const std::string expanded = ExpandIncludes(body.Str(), folder);

  auto description = std::make_unique<TovrelDescription>();
  if (ansi && GetACP() == WindowsPlatform::CP_UTF8)
    description->text = ContentAnsiToUtf8(StringRange(expanded));
  else
    description->text = StrictCodePageToUtf8(StringRange(expanded), codePage);

  const char* begin = description->text.begin();
  const char* end = description->text.end();
  boost::cmatch match;
  // With no message markers there is no description, and links are not searched.
  if (!boost::regex_search(begin, end, match, MessagePattern())) return nullptr;
  description->message = SubMatch(match, 1);
  const char* from = begin;
  // Each search resumes at the end of the previous match, so link groups are collected in order
  // without overlapping.
  while (from <= end && boost::regex_search(from, end, match, LinkPattern())) {
    description->links.push_back({SubMatch(match, 1), SubMatch(match, 2), SubMatch(match, 3), SubMatch(match, 4)});
    from = match[0].second;
  }
  return description;
}

TextRange MessageFromBody(TextRange body) {
  boost::cmatch match;
  if (!boost::regex_search(body.begin(), body.end(), match, BodyMessagePattern())) return TextRange();
  return SubMatch(match, 1);
}

ActionDescriptionTexts FindActionDescriptionInBody(TextRange body, TextRange contentID) {
  // Escaping makes every character of the content ID match itself.
  const std::string escaped = EscapeRegexText(contentID);
  const std::string anchor = "<A href=\"cid:" + escaped + "\">";
  // Group 1 runs from the first anchor's include tag to the second anchor, group 2 is that
  // anchor's text, and group 3 runs to the next include tag.
  const boost::regex pattern(anchor + IncludeTagPattern() + "(.*?)" + anchor + "(.*?)</A>(.*?)" + IncludeTagPattern(),
                             boost::regex::perl);
  ActionDescriptionTexts texts;
  boost::cmatch match;
  // With no match, all three texts stay empty.
  if (boost::regex_search(body.begin(), body.end(), match, pattern)) {
    texts.prelink = AutoUString<UTF8>(SubMatch(match, 1));
    texts.link = AutoUString<UTF8>(SubMatch(match, 2));
    texts.postlink = AutoUString<UTF8>(SubMatch(match, 3));
  }
  return texts;
}

namespace {
constexpr std::string_view kBodyAnchorStart = "<A href=\"cid:";
constexpr std::string_view kBodyAnchorEnd = "\">";
// Longer IDs are not collected (a hostile body could make every anchor's text huge); for them the
// body is always searched.
constexpr std::size_t kBodyAnchorMaxID = 256;
}  // namespace

BodyLinkAnchors::BodyLinkAnchors(TextRange body) {
  // An ID without "\">" in it is named by an anchor exactly when the anchor's first "\">" follows
  // it, so the text up to that point is the ID. Anchors come in order, so one search for an end
  // serves every anchor before it.
  const std::string_view text = body.View();
  std::size_t end = 0;
  for (std::size_t at = text.find(kBodyAnchorStart); at != std::string_view::npos;
       at = text.find(kBodyAnchorStart, at + 1)) {
    const std::size_t start = at + kBodyAnchorStart.size();
    // end is searched again only once it falls behind the anchor; for `<A href="cid:a">x<A
    // href="cid:b">` each anchor's `">` lies past the other's start, giving "a" and "b".
    if (end < start) end = text.find(kBodyAnchorEnd, start);
    // With no `">` after this anchor, no later anchor can have one either.
    if (end == std::string_view::npos) break;
    if (end - start <= kBodyAnchorMaxID) ids_.emplace(text.substr(start, end - start));
  }
}

bool BodyLinkAnchors::MayDescribe(TextRange contentID) const {
  const std::string_view id = contentID.View();
  // IDs that could never be collected give true, so false is returned only when the body search
  // would surely fail.
  if (id.size() > kBodyAnchorMaxID || id.find(kBodyAnchorEnd) != std::string_view::npos) return true;
  return ids_.count(std::string(id)) != 0;
}
