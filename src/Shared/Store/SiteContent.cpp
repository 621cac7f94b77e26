/*
 * Loads the content messages of one gathered site into TovrelRecord entries and registers the
 * files their actions download. LoadSiteContent first runs the digest parser over the site folder
 * and keeps a compact SiteContentMessage per ID in an ordered map. It then reports every item the
 * parser could not read. Last, it walks the map in ID order: it skips messages without actions and
 * analysis or computer-group types, turns the rest into records through SiteContentRecord, feeds
 * their filter values and has each action script parsed for downloads. Syntax errors and download
 * problems collected along the way are reported only after the whole site.
 */
#include "Shared/Store/SiteContent.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Store/ContentObject.h"
#include "Shared/Store/TovrelDigestReader.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/ContentFilter.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "text/ShownText.h"

namespace {

// A null byte string becomes nothing rather than an empty string, so the record can tell an absent
// field from an empty one.
std::optional<std::string> SiteContentText(const OwnedByteString& text) {
  if (text.IsNull()) return std::nullopt;
  return text.Range().Str();
}

// A header's value, or nothing when the message had none (an empty value is a value).
std::optional<std::string> SiteContentHeader(const ContentObject& object, TextRange name) {
  const TextRange value = object.HeaderValue(name);
  // Absence shows as a null begin, not as zero length, so an empty header value still yields an
  // empty string.
  if (value.begin() == nullptr) return std::nullopt;
  return value.Str();
}

// The returned range points into the optional's string, so it is valid only while that message
// lives.
std::optional<TextRange> SiteContentRange(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return StringRange(*text);
}

// What the loader keeps of one content object until the whole site is read: a content object holds
// kilobytes (descriptions, targeting, settings), and a site may hold a hundred thousand of them.
struct SiteContentMessage {
  // A message without actions keeps only its ID, name and flag, because the loader only logs and
  // skips it; every other member stays at its default.
  explicit SiteContentMessage(const ContentObject& object)
      : id(static_cast<std::uint32_t>(object.id)), name(object.name.Str()), hasActions(!object.actions.empty()) {
    if (!hasActions) return;
    tovrelType = object.tovrelType;
    category = SiteContentText(object.category);
    source = SiteContentText(object.source);
    sourceID = SiteContentText(object.sourceID);
    severity = SiteContentText(object.sourceSeverity);
    cveList = SiteContentText(object.cveList);
    if (object.modificationTime) modified = *object.modificationTime;
    product = SiteContentHeader(object, LiteralRange("X-Tovrel-product"));
    family = SiteContentHeader(object, LiteralRange("X-Tovrel-product-family"));
    corruptId = SiteContentHeader(object, LiteralRange("X-Tovrel-CorruptID"));
    superseded = SiteContentHeader(object, LiteralRange("X-Tovrel-Superseded_Date"));
    actions.reserve(object.actions.size());
    // Content ID and script are held as std::string, so nothing refers into the ContentObject
    // after the parser callback returns.
    for (const ContentAction& action : object.actions)
      actions.push_back({action.contentID.Str(), action.script.script.Str()});
  }

  std::uint32_t id;
  std::string name;
  bool hasActions;
  TovrelType tovrelType = TovrelTypes::kTovrel;
  std::optional<std::string> category, source, sourceID, severity, cveList;
  NullOr<DateTime> modified;
  std::optional<std::string> product, family, corruptId, superseded;
  struct Action {
    std::string contentID;
    std::string script;
  };
  std::vector<Action> actions;
};

// Product and family are set only when their headers were present. Either a CorruptID header, even
// an empty one, or "CORRUPT PATCH" in the name marks the record corrupt. A Superseded_Date header
// with any value marks it superseded. In debug mode, log lines name each header or title match
// that set a flag.
TovrelRecord SiteContentRecord(const SiteContentMessage& message, bool debug) {
  TovrelRecord record(message.id, StringRange(message.name), SiteContentRange(message.category),
                      SiteContentRange(message.source), SiteContentRange(message.sourceID),
                      SiteContentRange(message.severity), SiteContentRange(message.cveList), message.modified);
  if (const auto product = SiteContentRange(message.product)) {
    if (debug) HistoryLog("debug", {LiteralRange("X-Tovrel-product="), *product});
    record.SetProduct(*product);
  }
  if (const auto family = SiteContentRange(message.family)) {
    if (debug) HistoryLog("debug", {LiteralRange("X-Tovrel-product-family="), *family});
    record.SetProductFamily(*family);
  }
  const auto corruptId = SiteContentRange(message.corruptId);
  const bool corruptTitle = ContainsText(StringRange(message.name), LiteralRange("CORRUPT PATCH"));
  if (corruptId || corruptTitle) {
    record.Corrupt = true;
    if (debug && corruptId) HistoryLog("debug", {LiteralRange("X-Tovrel-CorruptID="), *corruptId});
    if (debug && corruptTitle) HistoryLog("debug", {LiteralRange("CORRUPT PATCH in title")});
  }
  if (const auto superseded = SiteContentRange(message.superseded)) {
    record.Superseded = true;
    if (debug) HistoryLog("debug", {LiteralRange("X-Tovrel-Superseded_Date="), *superseded});
  }
  return record;
}

}  // namespace

UnreadSiteContent LoadSiteContent(const FileLocation& siteFolder, TextRange siteName, bool replaceUrl, bool debug,
                                  std::vector<TovrelRecord>& records, FilterValues& values, bool& manualFilesFound) {
  // By ID, so that the URL first seen for a file, the records' order and the report lines are the
  // same in every run over the same content; a later message with an ID replaces the earlier one.
  std::map<std::uint32_t, SiteContentMessage> content;
  // Never changed, so the parser is never asked to stop early; only its address is passed.
  const bool stop = false;
  std::vector<UnreadContent> unread;
  ParseTovrelDigest(
      siteFolder, siteName, 0, &stop,
      [&](ContentObject&& object) {
        // Each parsed object is reduced to a message inside the callback, so only the slim copy is
        // kept for the rest of the load.
        SiteContentMessage message(object);
        const std::uint32_t id = message.id;
        content.insert_or_assign(id, std::move(message));
      },
      &unread);
  HistoryConsole& console = GetHistoryConsole();
  // The site's name, its content's file names and what the reader found in them all come from the
  // content server.
  const AutoUString<UTF8> shownSite = ShownText(siteName);
  UnreadSiteContent unreadCount;
  for (const UnreadContent& item : unread) {
    const AutoUString<UTF8> file = ShownText(item.fileName.Range_());
    const AutoUString<UTF8> reason = ShownText(item.reason.Range_());
    // An item with an ID is one message left out. An item without one is a file whose content
    // after the fault was lost, so the two are counted apart.
    if (item.id) {
      ++unreadCount.messages;
      const ConstData<11> id = FormatSigned32(*item.id, 1);
      console.Message(Format4("Content message {id} in {file} of site [{site}] could not be read and is left out: "
                              "{reason}",
                              id.Range(), file.Range_(), shownSite.Range_(), reason.Range_())
                          .Range_());
    } else {
      ++unreadCount.files;
      console.Message(Format3("Content file {file} of site [{site}] could not be read; what follows the fault is "
                              "left out: {reason}",
                              file.Range_(), shownSite.Range_(), reason.Range_())
                          .Range_());
    }
  }
  OTUrlMapManager& urls = GetUrlMapManager();
  std::vector<AutoUString<UTF8>> syntaxErrors;
  std::vector<AutoUString<UTF8>> downloadProblems;
  // Counts loaded records so the console shows one progress dot per 200; 450 loaded records print
  // two dots.
  std::uint32_t sinceDot = 0;
  for (const auto& [key, message] : content) {
    const ConstData<20> id = FormatUnsigned64(message.id, 1);
    if (!message.hasActions) {
      if (debug)
        HistoryLog("debug", {LiteralRange("Tovrel ID="), id.Range(), LiteralRange(" "), StringRange(message.name),
                             LiteralRange(" has no action, ignored.")});
      continue;
    }
    // Analysis and computer-group content is skipped without a debug line and adds no record or
    // filter values.
    if (message.tovrelType == TovrelTypes::kAnalysis || message.tovrelType == TovrelTypes::kComputerGroup) continue;
    if (debug)
      HistoryLog("debug", {LiteralRange("Loading tovrel "), id.Range(), LiteralRange(" "), StringRange(message.name)});
    TovrelRecord record = SiteContentRecord(message, debug);
    // Filter values come from the record's header fields, before its actions add files.
    AddRecordFilterValues(record, values);
    for (const SiteContentMessage::Action& action : message.actions) {
      if (debug) HistoryLog("debug", {LiteralRange("Action "), StringRange(action.contentID)});
      // Each action adds into the same record's Files and ManualFiles and appends to the two
      // shared report lists instead of raising.
      urls.ParseActionDownloads(StringRange(action.script), record.TovrelId, StringRange(action.contentID), replaceUrl,
                                debug, record.Files, record.ManualFiles, syntaxErrors, downloadProblems);
      // Only ever set to true here, never cleared, so a true from an earlier site stays true.
      if (!record.ManualFiles.empty()) manualFilesFound = true;
    }
    if (debug)
      HistoryLog("debug", {LiteralRange("URL="), FormatUnsigned64(record.Files.size(), 1).Range(),
                           LiteralRange(", manual URL="), FormatUnsigned64(record.ManualFiles.size(), 1).Range()});
    // Moved only after the debug line above has read its file counts.
    records.push_back(std::move(record));
    if (++sinceDot == 200) {
      console.ProgressDot();
      sinceDot = 0;
    }
  }
  // Syntax errors get a message, an explanation and every collected line on the console.
  if (!syntaxErrors.empty()) {
    console.Message(
        Format1("One or more Tovrels in Site {siteName} contains Action Script with syntax error.", shownSite.Range_())
            .Range_());
    console.Line(Format0("These Tovrels do not affect gathering sites, but when you run any of these Tovrels, syntax "
                         "error in Action Script may make action to fail.{_crlf}And, Ostrel tool cannot gather files "
                         "specifies by Tovrels with error.{_crlf}Please contact Support if you intend to run any of "
                         "Tovrels listed below:")
                     .Range_());
    for (const AutoUString<UTF8>& line : syntaxErrors) console.Line(Format1("   {syntaxErr}", line.Range_()).Range_());
  }
  // Download problems get only a summary line on the console; the full list goes to the log
  // through LogLine.
  if (!downloadProblems.empty()) {
    console.Line(Format1("One or more Tovrels in Site {siteName} contains URL without size or hash, URL with non "
                         "hexadecimal hash, or download/prefetch without URL. These Tovrels do not affect gathering "
                         "sites, but when you specify -download at later time to download files, Ostrel tool cannot "
                         "download these files.",
                         shownSite.Range_())
                     .Range_());
    console.ConsoleLine(LiteralRange("For the full list of Tovrels, please check log file."));
    for (const AutoUString<UTF8>& line : downloadProblems) console.LogLine(Format1("   {info}", line.Range_()).Range_());
  }
  return unreadCount;
}
