#include "Shared/Store/SiteContent.h"

#include <algorithm>
#include <optional>
#include <string>

#include "Shared/Store/ContentObject.h"
#include "Shared/Store/TovrelDigestReader.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/ContentFilter.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"

namespace {

std::optional<TextRange> SiteContentText(const OwnedByteString& text) {
  if (text.IsNull()) return std::nullopt;
  return text.Range();
}

// A header's value, or nothing when the message had none (an empty value is a value).
std::optional<TextRange> SiteContentHeader(const ContentObject& object, TextRange name) {
  const TextRange value = object.HeaderValue(name);
  if (value.begin() == nullptr) return std::nullopt;
  return value;
}

TovrelRecord SiteContentRecord(const ContentObject& object, bool debug) {
  NullOr<DateTime> modified;
  if (object.modificationTime) modified = *object.modificationTime;
  const std::uint32_t id = static_cast<std::uint32_t>(object.id);
  TovrelRecord record(id, object.name.Range_(), SiteContentText(object.category), SiteContentText(object.source),
                      SiteContentText(object.sourceID), SiteContentText(object.sourceSeverity),
                      SiteContentText(object.cveList), modified);
  if (const auto product = SiteContentHeader(object, LiteralRange("X-Tovrel-product"))) {
    if (debug) HistoryLog("debug", {LiteralRange("X-Tovrel-product="), *product});
    record.SetProduct(*product);
  }
  if (const auto family = SiteContentHeader(object, LiteralRange("X-Tovrel-product-family"))) {
    if (debug) HistoryLog("debug", {LiteralRange("X-Tovrel-product-family="), *family});
    record.SetProductFamily(*family);
  }
  const auto corruptId = SiteContentHeader(object, LiteralRange("X-Tovrel-CorruptID"));
  const bool corruptTitle = ContainsText(object.name.Range_(), LiteralRange("CORRUPT PATCH"));
  if (corruptId || corruptTitle) {
    record.Corrupt = true;
    if (debug && corruptId) HistoryLog("debug", {LiteralRange("X-Tovrel-CorruptID="), *corruptId});
    if (debug && corruptTitle) HistoryLog("debug", {LiteralRange("CORRUPT PATCH in title")});
  }
  if (const auto superseded = SiteContentHeader(object, LiteralRange("X-Tovrel-Superseded_Date"))) {
    record.Superseded = true;
    if (debug) HistoryLog("debug", {LiteralRange("X-Tovrel-Superseded_Date="), *superseded});
  }
  return record;
}

}  // namespace

UnreadSiteContent LoadSiteContent(const FileLocation& siteFolder, TextRange siteName, bool replaceUrl, bool debug,
                                  std::vector<TovrelRecord>& records, FilterValues& values, bool& manualFilesFound) {
  ContentObjectMap content;
  const bool stop = false;
  std::vector<UnreadContent> unread;
  ParseTovrelDigest(siteFolder, siteName, 0, &stop, nullptr, content, nullptr, &unread);
  HistoryConsole& console = GetHistoryConsole();
  UnreadSiteContent unreadCount;
  for (const UnreadContent& item : unread) {
    if (item.id) {
      ++unreadCount.messages;
      const ConstData<11> id = FormatSigned32(*item.id, 1);
      console.Message(Format4("Content message {id} in {file} of site [{site}] could not be read and is left out: "
                              "{reason}",
                              id.Range(), item.fileName.Range_(), siteName, item.reason.Range_())
                          .Range_());
    } else {
      ++unreadCount.files;
      console.Message(Format3("Content file {file} of site [{site}] could not be read; what follows the fault is "
                              "left out: {reason}",
                              item.fileName.Range_(), siteName, item.reason.Range_())
                          .Range_());
    }
  }
  OTUrlMapManager& urls = GetUrlMapManager();
  std::vector<AutoUString<UTF8>> syntaxErrors;
  std::vector<AutoUString<UTF8>> downloadProblems;
  // By ID, so that the URL first seen for a file, the records' order and the report lines are the
  // same in every run over the same content.
  std::vector<const ContentObject*> objects;
  objects.reserve(content.size());
  for (const auto& [key, object] : content) objects.push_back(&object);
  std::sort(objects.begin(), objects.end(), [](const ContentObject* a, const ContentObject* b) {
    return static_cast<std::uint32_t>(a->id) < static_cast<std::uint32_t>(b->id);
  });
  std::uint32_t sinceDot = 0;
  for (const ContentObject* entry : objects) {
    const ContentObject& object = *entry;
    const ConstData<20> id = FormatUnsigned64(static_cast<std::uint32_t>(object.id), 1);
    if (object.actions.empty()) {
      if (debug)
        HistoryLog("debug", {LiteralRange("Tovrel ID="), id.Range(), LiteralRange(" "), object.name.Range_(),
                             LiteralRange(" has no action, ignored.")});
      continue;
    }
    if (object.tovrelType == TovrelTypes::kAnalysis || object.tovrelType == TovrelTypes::kComputerGroup) continue;
    if (debug) HistoryLog("debug", {LiteralRange("Loading tovrel "), id.Range(), LiteralRange(" "), object.name.Range_()});
    TovrelRecord record = SiteContentRecord(object, debug);
    AddRecordFilterValues(record, values);
    for (const ContentAction& action : object.actions) {
      if (debug) HistoryLog("debug", {LiteralRange("Action "), action.contentID.Range_()});
      urls.ParseActionDownloads(action.script.script.Range_(), record.TovrelId, action.contentID.Range_(), replaceUrl,
                                debug, record.Files, record.ManualFiles, syntaxErrors, downloadProblems);
      if (!record.ManualFiles.empty()) manualFilesFound = true;
    }
    if (debug)
      HistoryLog("debug", {LiteralRange("URL="), FormatUnsigned64(record.Files.size(), 1).Range(),
                           LiteralRange(", manual URL="), FormatUnsigned64(record.ManualFiles.size(), 1).Range()});
    records.push_back(std::move(record));
    if (++sinceDot == 200) {
      console.ProgressDot();
      sinceDot = 0;
    }
  }
  if (!syntaxErrors.empty()) {
    console.Message(
        Format1("One or more Tovrels in Site {siteName} contains Action Script with syntax error.", siteName).Range_());
    console.Line(Format0("These Tovrels do not affect gathering sites, but when you run any of these Tovrels, syntax "
                         "error in Action Script may make action to fail.{_crlf}And, Ostrel tool cannot gather files "
                         "specifies by Tovrels with error.{_crlf}Please contact Support if you intend to run any of "
                         "Tovrels listed below:")
                     .Range_());
    for (const AutoUString<UTF8>& line : syntaxErrors) console.Line(Format1("   {syntaxErr}", line.Range_()).Range_());
  }
  if (!downloadProblems.empty()) {
    console.Line(Format1("One or more Tovrels in Site {siteName} contains URL without size or hash, URL with non "
                         "hexadecimal hash, or download/prefetch without URL. These Tovrels do not affect gathering "
                         "sites, but when you specify -download at later time to download files, Ostrel tool cannot "
                         "download these files.",
                         siteName)
                     .Range_());
    console.ConsoleLine(LiteralRange("For the full list of Tovrels, please check log file."));
    for (const AutoUString<UTF8>& line : downloadProblems) console.LogLine(Format1("   {info}", line.Range_()).Range_());
  }
  return unreadCount;
}
