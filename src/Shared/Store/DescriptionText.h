#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/Exception.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

// Include directives of a description nest deeper than the reader follows, or add more bytes than
// it takes.
class DescriptionIncludeLimitExceeded : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Bytes that content gives in the ANSI code page, as UTF-8. In a UTF-8 locale, text that is not
// valid UTF-8 is read as windows-1252 (the content servers' single-byte set), never as U+FFFD.
AutoUString<UTF8> ContentAnsiToUtf8(TextRange bytes);

// One marked link of a description: ranges within the description's own text.
struct DescriptionLink {
  TextRange prelink;
  TextRange target;
  TextRange linkText;
  TextRange postlink;
};

// A description with its message markers: the converted text, the message and the links in text
// order. The ranges point into `text`, so the record is neither copied nor moved.
struct TovrelDescription {
  TovrelDescription() = default;
  TovrelDescription(const TovrelDescription&) = delete;
  TovrelDescription& operator=(const TovrelDescription&) = delete;

  AutoUString<UTF8> text;
  TextRange message;
  std::vector<DescriptionLink> links;
};

struct ActionDescriptionTexts {
  AutoUString<UTF8> prelink;
  AutoUString<UTF8> link;
  AutoUString<UTF8> postlink;
};

// Expands the include directives of a description body, converts it from its character set to
// UTF-8 and, when it carries the message markers, gives the message and the marked links; null
// otherwise. An unknown character set raises WindowsPlatform::UnknownEncoding, bytes invalid in it
// the conversion error, a missing included file its file error.
std::unique_ptr<TovrelDescription> ReadTovrelDescription(const FileLocation& folder,
                                                         const AutoUString<IANANamedTextEncoding>& body);

// Replaces every include directive by the bytes of the named file of the folder, directives inside
// included files too. Only plain file names of the folder itself are taken; includes nest at most
// kMaxIncludeDepth deep and add at most kMaxIncludedBytes in all.
inline constexpr int kMaxIncludeDepth = 8;
inline constexpr std::uint64_t kMaxIncludedBytes = 16u << 20;
std::string ExpandIncludes(const std::string& text, const FileLocation& folder);

// The text between the second and third of three include directives that follow each other; empty
// when the body has none.
TextRange MessageFromBody(TextRange body);
// The link texts of the action with that content ID, found by its "cid:" anchors in the body;
// all empty when not found.
ActionDescriptionTexts FindActionDescriptionInBody(TextRange body, TextRange contentID);

// The content IDs that the "cid:" anchors of a body name, found in one pass over it, so that a
// message with many actions searches its body only for the IDs that it can describe.
class BodyLinkAnchors {
 public:
  explicit BodyLinkAnchors(TextRange body);
  // False only when FindActionDescriptionInBody finds nothing for the ID in that body.
  bool MayDescribe(TextRange contentID) const;

 private:
  std::unordered_set<std::string> ids_;
};
