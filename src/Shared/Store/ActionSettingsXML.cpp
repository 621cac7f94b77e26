/*
 * Reads action settings from XML into an ActionSettings, in two forms: an "ActionSettings"
 * document holding one or more "Settings" elements plus optional "SettingsLocks", and an older
 * "ActionPreset" whose first child lists named values. ParseActionSettings parses the text, and
 * ReadSettingsRoot picks the form from the root name. ReadActionSettings gathers the locks first,
 * then passes every matching settings element through ReadOneSettingsElement, which reads the flat
 * children, then start and end, then the nested children. A ReadState shared by those calls
 * carries the local zone offset and two flags that are applied only after all elements are read.
 * The preset form is decoded through a sorted name table and always ends with
 * ConvertLegacyDeadlines.
 */
#include "Shared/Store/ActionSettingsXML.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "Shared/Store/XmlChildReaders.h"
#include "foundation/DateTime.h"
#include "foundation/Numerals.h"
#include "foundation/TimeExpression.h"
#include "history/RequestDocument.h"
#include "text/AnsiText.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

// Reported when the root is neither an "ActionPreset" nor an "ActionSettings" that has a
// "Settings" child.
constexpr char kFailedToParse[] = "Failed to parse action settings.";
constexpr char kEndBeforeStart[] = "The action cannot be scheduled to end before it starts";

[[noreturn]] void RaiseFailedToParse() { throw ExceptionPL(LiteralRange(kFailedToParse)); }
[[noreturn]] void RaiseEndBeforeStart() { throw ExceptionPL(LiteralRange(kEndBeforeStart)); }

// Every child with that name is read in order, so the last one wins; with no such child the value
// is left as it was. An unknown name throws whatever fromName raises.
template <class Enum>
void ReadChildEnum(const XMLElement& element, TextRange name, Enum (*fromName)(TextRange), Enum& value) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) value = fromName(child.Text());
  }
}

// Like ReadChildEnum: the last matching child wins, and absence leaves the value untouched.
void ReadChildTimeOfDay(const XMLElement& element, TextRange name, TimeOfDay& value) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) value = ParseTimeOfDayText(child.Text());
  }
}

// A duration turned into the interval of exactly that length; any other length is "1 minute".
void ReadChildIntervalIndex(const XMLElement& element, TextRange name, std::int32_t& index) {
  // Again the last matching child wins; with none, the index keeps its earlier value.
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) index = IntervalIndexFromLength(XMLDurationToTimeInterval(child.Text()));
  }
}

// Absence gives nullopt, so callers that assign the result directly clear any value an earlier
// settings element set.
std::optional<std::int32_t> ReadOptionalIntervalIndex(const XMLElement& element, TextRange name) {
  const OptionalInterval duration = ReadOptionalDurationChild(element, name);
  if (!duration) return std::nullopt;
  return IntervalIndexFromLength(*duration);
}

// Byte order, a proper prefix first.
bool TextGreater(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) { return LessBytes(b, a); }

// One instance lives through a whole ReadActionSettings call. The zone values convert UTC offsets,
// and useUTC and convertLegacy are collected across every settings element and acted on only after
// the loop.
struct ReadState {
  std::int64_t localZoneMicroseconds = 0;
  TimeZoneOffset localZone;
  bool useUTC = false;
  bool convertLegacy = false;
};

// The four ways a start or an end is given; the first present in this order counts.
struct TimeForms {
  OptionalInterval offset;       // from the reference time in UTC
  OptionalInterval localOffset;  // from the reference time in local time
  // Kept as unparsed text so that an end can be compared with its start before either is parsed.
  std::optional<AutoUString<UTF8>> local;
  std::optional<AutoUString<UTF8>> utc;
};

// Child names are the prefix joined to each suffix, so the prefix "Start" looks for
// "StartDateTimeOffset", "StartDateTimeLocalOffset", "StartDateTimeLocal" and "StartDateTime". All
// four are read; the caller decides which one counts.
TimeForms ReadTimeForms(const XMLElement& s, TextRange prefix) {
  const auto name = [&](TextRange suffix) {
    AutoUString<UTF8> n(prefix);
    n.Append(suffix);
    return n;
  };
  TimeForms forms;
  forms.offset = ReadOptionalDurationChild(s, name(LiteralRange("DateTimeOffset")));
  forms.localOffset = ReadOptionalDurationChild(s, name(LiteralRange("DateTimeLocalOffset")));
  XmlReadOptionalChildText(s, name(LiteralRange("DateTimeLocal")), forms.local);
  XmlReadOptionalChildText(s, name(LiteralRange("DateTime")), forms.utc);
  return forms;
}

// When none of the four start forms is present, startOffset and startDateTime keep their earlier
// values; the same holds for the end.
void ReadStartAndEnd(const XMLElement& s, ActionSettings& settings, const ReadState& state) {
  const TimeForms start = ReadTimeForms(s, LiteralRange("Start"));
  if (start.offset) {
    // A UTC offset is stored relative to local time by subtracting the zone: an offset of
    // 3600000000 with localZoneMicroseconds 7200000000 is stored as -3600000000.
    settings.startOffset = *start.offset - state.localZoneMicroseconds;
  } else if (start.localOffset) {
    settings.startOffset = *start.localOffset;
  } else if (start.local) {
    // The text is parsed and paired with the local zone, while the UTC form below is paired with a
    // default TimeZoneOffset.
    settings.startDateTime = DateTime(ParseXMLDateTimeZone(*start.local), state.localZone);
  } else if (start.utc) {
    settings.startDateTime = DateTime(ParseXMLDateTimeZone(*start.utc), TimeZoneOffset());
  }

  XmlReadChildBool(s, LiteralRange("HasEndTime"), settings.hasEndTime);

  // Each end is checked only against the start given the same way.
  const TimeForms end = ReadTimeForms(s, LiteralRange("End"));
  if (end.offset) {
    // The raw offsets are compared before the zone is subtracted; an end equal to its start
    // passes, since only a strictly greater start raises.
    if (start.offset && *start.offset > *end.offset) RaiseEndBeforeStart();
    settings.endOffset = *end.offset - state.localZoneMicroseconds;
  } else if (end.localOffset) {
    if (start.localOffset && *start.localOffset > *end.localOffset) RaiseEndBeforeStart();
    settings.endOffset = *end.localOffset;
  } else if (end.local) {
    // The two texts are compared byte by byte, not as parsed times: a start of
    // "2020-01-02T00:00:00" against an end of "2020-01-01T12:00:00" raises.
    if (start.local && TextGreater(*start.local, *end.local)) RaiseEndBeforeStart();
    settings.endDateTime = DateTime(ParseXMLDateTimeZone(*end.local), state.localZone);
  } else if (end.utc) {
    if (start.utc && TextGreater(*start.utc, *end.utc)) RaiseEndBeforeStart();
    settings.endDateTime = DateTime(ParseXMLDateTimeZone(*end.utc), TimeZoneOffset());
  }
}

// Serves both "Message" and "PreAction" children. Only the "Message" form sets legacyMessage, and
// with it convertLegacy, so ConvertLegacyDeadlines runs once all settings elements are read.
void ReadMessageChild(const XMLElement& c, bool legacyMessage, ActionSettings& settings, ReadState& state) {
  XmlReadChildText(c, LiteralRange("Title"), settings.messageTitle);
  XmlReadChildText(c, LiteralRange("Text"), settings.messageText);
  XmlReadChildBool(c, LiteralRange("AskToSaveWork"), settings.askToSaveWork);
  XmlReadChildBool(c, LiteralRange("ShowActionButton"), settings.messageShowActionButton);
  XmlReadChildBool(c, LiteralRange("ShowCancelButton"), settings.messageShowCancelButton);
  ReadChildEnum(c, LiteralRange("DeadlineBehavior"), &ActionDeadlineBehaviorFromName, settings.deadlineBehavior);
  ReadChildEnum(c, LiteralRange("DeadlineType"), &PreActionDeadlineTypeFromName, settings.deadlineType);
  ReadChildIntervalIndex(c, LiteralRange("DeadlineInterval"), settings.deadlineInterval);
  XmlReadChildBool(c, LiteralRange("ShowConfirmation"), settings.showConfirmation);
  XmlReadChildText(c, LiteralRange("Confirmation"), settings.confirmationText);
  const OptionalInterval deadlineOffset = ReadOptionalDurationChild(c, LiteralRange("DeadlineOffset"));
  const OptionalInterval deadlineLocalOffset = ReadOptionalDurationChild(c, LiteralRange("DeadlineLocalOffset"));
  // Same rule as a start offset: "DeadlineOffset" is shifted by the local zone and takes
  // precedence over "DeadlineLocalOffset".
  if (deadlineOffset) {
    settings.deadlineOffset = *deadlineOffset - state.localZoneMicroseconds;
  } else if (deadlineLocalOffset) {
    settings.deadlineOffset = *deadlineLocalOffset;
  }
  if (legacyMessage) {
    state.convertLegacy = true;
    // Both intervals are assigned outright, so a legacy message without these children leaves them
    // empty.
    settings.messagePostponementInterval = ReadOptionalIntervalIndex(c, LiteralRange("MaxPostponementInterval"));
    settings.messageTimeoutInterval = ReadOptionalIntervalIndex(c, LiteralRange("TimeoutInterval"));
  }
}

// Children are handled in document order and unknown names are skipped, so a repeated child
// overrides what an earlier one set.
void ReadSettingsChildren(const XMLElement& s, ActionSettings& settings, ReadState& state) {
  for (const XMLElement& c : s.Children()) {
    const TextRange name = c.NameRange();
    if (name == LiteralRange("Message") || name == LiteralRange("PreAction")) {
      ReadMessageChild(c, name == LiteralRange("Message"), settings, state);
    } else if (name == LiteralRange("RunningMessage")) {
      // The running message title shares messageTitle with the message title, so whichever child
      // comes later in the element wins.
      XmlReadChildText(c, LiteralRange("Title"), settings.messageTitle);
      XmlReadChildText(c, LiteralRange("Text"), settings.runningMessageText);
    } else if (name == LiteralRange("TimeRange")) {
      ReadChildTimeOfDay(c, LiteralRange("StartTime"), settings.timeRangeStart);
      ReadChildTimeOfDay(c, LiteralRange("EndTime"), settings.timeRangeEnd);
    } else if (name == LiteralRange("DayOfWeekConstraint")) {
      // The set is rebuilt from scratch, so each "DayOfWeekConstraint" replaces earlier days. A
      // day counts unless its text is empty, "0" or "false": for Monday "true" and Tuesday "0",
      // only Monday is kept.
      settings.dayOfWeekConstraint.clear();
      for (const XMLElement& d : c.Children()) {
        const TextRange text = d.Text();
        if (!text.empty() && text != LiteralRange("0") && text != LiteralRange("false")) {
          settings.dayOfWeekConstraint.insert(DayOfWeekFromName(d.NameRange()));
        }
      }
    } else if (name == LiteralRange("Whose")) {
      XmlReadChildText(c, LiteralRange("Property"), settings.whoseProperty);
      XmlReadChildText(c, LiteralRange("Relation"), settings.whoseRelation);
      XmlReadChildText(c, LiteralRange("Value"), settings.whoseValue);
    } else if (name == LiteralRange("RetryWait")) {
      // The attribute is optional, while the delay comes from the element's own text. A ten-minute
      // duration gives index 5 (kTenMinutes); seven minutes matches no interval and gives 0.
      if (c.HasAttribute("Behavior")) settings.retryWaitBehavior = RetryWaitBehaviorFromName(c.Attribute("Behavior"));
      settings.retryDelay = IntervalIndexFromLength(XMLDurationToTimeInterval(c.Text()));
    } else if (name == LiteralRange("PostActionBehavior")) {
      if (c.HasAttribute("Behavior")) settings.postActionBehavior = PostActionBehaviorFromName(c.Attribute("Behavior"));
      XmlReadChildBool(c, LiteralRange("AllowCancel"), settings.restartShutdownAllowCancel);
      // Assigned outright, as in the message case, so a missing child clears a value set by an
      // earlier settings element.
      settings.restartShutdownPostponementInterval =
          ReadOptionalIntervalIndex(c, LiteralRange("MaxPostponementInterval"));
      settings.forceRestartShutdownInterval = ReadOptionalIntervalIndex(c, LiteralRange("TimeoutInterval"));
      ReadChildEnum(c, LiteralRange("PostActionDeadlineBehavior"), &ActionDeadlineBehaviorFromName,
                    settings.postActionDeadlineBehavior);
      ReadChildIntervalIndex(c, LiteralRange("PostActionDeadlineInterval"), settings.postActionDeadlineInterval);
      XmlReadOptionalChildText(c, LiteralRange("Title"), settings.restartShutdownMessageTitle);
      XmlReadOptionalChildText(c, LiteralRange("Text"), settings.restartShutdownMessageText);
      // Only the presence of "HasTimeout" marks the older form; "AllowPostponement" changes nothing.
      for (const XMLElement& child : c.Children()) {
        if (child.NameRange() == LiteralRange("HasTimeout")) state.convertLegacy = true;
      }
    }
  }
}

// Order matters here: "ActionUITitle" is read before the nested children, so a Title inside a
// message replaces it. Likewise "PreActionShowUI" is read after "HasMessage", so it wins when both
// are present.
void ReadOneSettingsElement(const XMLElement& s, ActionSettings& settings, ReadState& state) {
  XmlReadChildText(s, LiteralRange("ActionUITitle"), settings.messageTitle);
  XmlReadChildBool(s, LiteralRange("HasMessage"), settings.hasMessage);
  XmlReadChildBool(s, LiteralRange("PreActionShowUI"), settings.hasMessage);
  ReadChildEnum(s, LiteralRange("ActiveUserRequirement"), &ActiveUserRequirementFromName,
                settings.activeUserRequirement);
  ReadChildEnum(s, LiteralRange("ActiveUserType"), &ActiveUserTypeFromName, settings.activeUserType);
  // Cleared before appending, so each settings element replaces the constraint list instead of
  // adding to it.
  settings.uiGroupConstraints.clear();
  ReadUIGroupConstraints(s, LiteralRange("UIGroupConstraints"), settings.uiGroupConstraints);
  XmlReadChildBool(s, LiteralRange("HasTimeRange"), settings.hasTimeRange);
  XmlReadChildBool(s, LiteralRange("HasStartTime"), settings.hasStartTime);
  ReadStartAndEnd(s, settings, state);
  XmlReadChildBool(s, LiteralRange("HasDayOfWeekConstraint"), settings.hasDayOfWeekConstraint);
  XmlReadChildBool(s, LiteralRange("HasWhose"), settings.hasWhose);
  // Only recorded in the state; ReadActionSettings sets useUTCTime after the loop.
  XmlReadChildBool(s, LiteralRange("UseUTCTime"), state.useUTC);
  XmlReadChildBool(s, LiteralRange("PreActionCacheDownload"), settings.preActionCacheDownload);
  XmlReadChildBool(s, LiteralRange("Reapply"), settings.reapply);
  // The local starts false, so a settings element without "HasReapplyInterval" writes 0 even when
  // an earlier element wrote 1. The interval itself changes only when its child is present.
  bool hasReapplyInterval = false;
  XmlReadChildBool(s, LiteralRange("HasReapplyInterval"), hasReapplyInterval);
  if (const auto interval = ReadOptionalIntervalIndex(s, LiteralRange("ReapplyInterval"))) {
    settings.reapplyInterval = *interval;
  }
  settings.hasReapplyInterval = hasReapplyInterval ? 1 : 0;
  XmlReadChildBool(s, LiteralRange("HasReapplyLimit"), settings.hasReapplyLimit);
  XmlReadChildNumber(s, LiteralRange("ReapplyLimit"), settings.reapplyLimit);
  XmlReadChildBool(s, LiteralRange("HasRetry"), settings.retry);
  XmlReadChildNumber(s, LiteralRange("RetryCount"), settings.retryCount);
  XmlReadChildBool(s, LiteralRange("HasTemporalDistribution"), settings.hasTemporalDistribution);
  ReadDurationChild(s, LiteralRange("TemporalDistribution"), settings.temporalDistribution);
  XmlReadChildBool(s, LiteralRange("HasRunningMessage"), settings.hasRunningMessage);
  XmlReadChildBool(s, LiteralRange("ContinueOnErrors"), settings.continueOnErrors);
  XmlReadChildBool(s, LiteralRange("IsOffer"), settings.isOffer);
  XmlReadChildBool(s, LiteralRange("AnnounceOffer"), settings.announceOffer);
  XmlReadChildText(s, LiteralRange("OfferDescriptionHTML"), settings.offerDescriptionHTML);
  XmlReadChildText(s, LiteralRange("OfferCategory"), settings.offerCategory);
  // Read last so that nested values override the flat ones read above.
  ReadSettingsChildren(s, settings, state);
}

// Looks only at direct children and compares names exactly.
bool HasChildNamed(const XMLElement& element, TextRange name) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) return true;
  }
  return false;
}

// Only the first child of an "ActionPreset" is read. An empty preset raises std::out_of_range; any
// other unrecognized root raises ExceptionPL with kFailedToParse.
ActionSettings ReadSettingsRoot(const XMLElement& root) {
  ActionSettings settings;
  if (root.NameRange() == LiteralRange("ActionPreset")) {
    if (root.Children().empty()) throw std::out_of_range("vector subscript out of range");
    ReadActionPresetSettings(root.Children().front(), settings);
  } else if (root.NameRange() == LiteralRange("ActionSettings") && HasChildNamed(root, LiteralRange("Settings"))) {
    ReadActionSettings(root, LiteralRange("Settings"), settings);
  } else {
    RaiseFailedToParse();
  }
  return settings;
}

// The older form's value kinds.
enum class PresetKind : std::uint8_t {
  Ignored, Text, Flag, Integer, SecondsOffset, SecondOfDay, IntervalName, Enumeration, PostAction, WhoseRelation,
  Reapply
};

// One name of the older form and how its text is decoded.
struct PresetRow {
  TextRange name;
  PresetKind kind;
};

// The rows must stay in byte order by name, because FindPresetRow searches them by halving.
constexpr PresetRow kPresetRows[] = {
    {LiteralRange("activeUserRequirement"), PresetKind::Enumeration},
    {LiteralRange("beginDateAbsoluteDay"), PresetKind::SecondsOffset},
    {LiteralRange("beginTimeSecondOfDay"), PresetKind::SecondOfDay},
    {LiteralRange("endDateAbsoluteDay"), PresetKind::Ignored},
    {LiteralRange("endTime"), PresetKind::SecondsOffset},
    {LiteralRange("endTimeSecondOfDay"), PresetKind::SecondOfDay},
    {LiteralRange("expirationTime"), PresetKind::SecondsOffset},
    {LiteralRange("forceRestartShutdownInterval"), PresetKind::IntervalName},
    {LiteralRange("hasDateRange"), PresetKind::Flag},
    {LiteralRange("hasEndTime"), PresetKind::Flag},
    {LiteralRange("hasExpirationTime"), PresetKind::Flag},
    {LiteralRange("hasMessage"), PresetKind::Flag},
    {LiteralRange("hasReapplyLimit"), PresetKind::Flag},
    {LiteralRange("hasRunningMessage"), PresetKind::Flag},
    {LiteralRange("hasStartTime"), PresetKind::Flag},
    {LiteralRange("hasTemporalDistribution"), PresetKind::Flag},
    {LiteralRange("hasTimeRange"), PresetKind::Flag},
    {LiteralRange("hasWhose"), PresetKind::Flag},
    {LiteralRange("messagePostponementInterval"), PresetKind::IntervalName},
    {LiteralRange("messageShowActionButton"), PresetKind::Flag},
    {LiteralRange("messageShowCancelButton"), PresetKind::Flag},
    {LiteralRange("messageText"), PresetKind::Text},
    {LiteralRange("messageTimeoutInterval"), PresetKind::IntervalName},
    {LiteralRange("messageTitle"), PresetKind::Text},
    {LiteralRange("postActionBehavior"), PresetKind::PostAction},
    {LiteralRange("postActionDelay"), PresetKind::Ignored},
    {LiteralRange("reapply"), PresetKind::Reapply},
    {LiteralRange("reapplyLimit"), PresetKind::Integer},
    {LiteralRange("restartShutdownAllowCancel"), PresetKind::Flag},
    {LiteralRange("restartShutdownMessageText"), PresetKind::Text},
    {LiteralRange("restartShutdownMessageTitle"), PresetKind::Text},
    {LiteralRange("restartShutdownPostponementInterval"), PresetKind::IntervalName},
    {LiteralRange("retry"), PresetKind::Flag},
    {LiteralRange("retryCount"), PresetKind::Integer},
    {LiteralRange("retryDelay"), PresetKind::IntervalName},
    {LiteralRange("retryWaitBehavior"), PresetKind::Enumeration},
    {LiteralRange("runningMessageText"), PresetKind::Text},
    {LiteralRange("runningMessageTitle"), PresetKind::Text},
    {LiteralRange("startTime"), PresetKind::SecondsOffset},
    {LiteralRange("temporalDistribution"), PresetKind::SecondsOffset},
    {LiteralRange("whoseQuestionID"), PresetKind::Integer},
    {LiteralRange("whoseRelation"), PresetKind::WhoseRelation},
    {LiteralRange("whoseValue"), PresetKind::Text},
};
// Fixes the row count, so adding or removing a row also means updating this number.
static_assert(std::size(kPresetRows) == 43);

// The sort check runs once, on the first call. If the table were out of order, every lookup would
// return nullptr and every preset value would be ignored. lower_bound finds the candidate, and the
// equality test rejects names that are not in the table.
const PresetRow* FindPresetRow(TextRange name) {
  static const bool sorted = std::is_sorted(std::begin(kPresetRows), std::end(kPresetRows),
                                            [](const PresetRow& a, const PresetRow& b) { return LessBytes(a.name, b.name); });
  if (!sorted) return nullptr;
  const auto* it = std::lower_bound(std::begin(kPresetRows), std::end(kPresetRows), name,
                                    [](const PresetRow& row, TextRange key) { return LessBytes(row.name, key); });
  return it != std::end(kPresetRows) && it->name == name ? it : nullptr;
}

// boost::lexical_cast throws boost::bad_lexical_cast for text that is not a whole number of that
// type, such as "" or "12a", and the exception leaves the preset read.
template <class Integer>
Integer LexicalInteger(const std::string& ansi) {
  return boost::lexical_cast<Integer>(ansi);
}

// The row kind picks the decoding and the name picks the field. Names that share a field (for
// instance "messageTitle" and "runningMessageTitle") overwrite each other in document order.
void ApplyPresetValue(TextRange name, PresetKind kind, TextRange text, ActionSettings& s) {
  const auto is = [&](const char* n) { return name == CStringRange(n); };
  if (kind == PresetKind::Ignored) return;
  if (kind == PresetKind::Text || kind == PresetKind::WhoseRelation) {
    if (is("messageText")) s.messageText.Assign(text);
    if (is("messageTitle") || is("runningMessageTitle")) s.messageTitle.Assign(text);
    if (is("restartShutdownMessageText")) s.restartShutdownMessageText.emplace(text);
    if (is("restartShutdownMessageTitle")) s.restartShutdownMessageTitle.emplace(text);
    if (is("runningMessageText")) s.runningMessageText.Assign(text);
    if (is("whoseValue")) s.whoseValue.Assign(text);
    // An empty relation is stored as "matches".
    if (is("whoseRelation")) s.whoseRelation.Assign(text.empty() ? LiteralRange("matches") : text);
    return;
  }
  // Everything else is read in the ANSI code page, as the older form was written.
  const std::string ansi = AnsiFromUtf8(text);
  // Only the exact text "1" is true: "true", "yes" and " 1" all read as false.
  const bool flag = ansi == "1";
  switch (kind) {
    case PresetKind::Flag:
      // "hasDateRange" and "hasStartTime" both set hasStartTime, and "hasEndTime" and
      // "hasExpirationTime" both set hasEndTime; the later child wins.
      if (is("hasDateRange") || is("hasStartTime")) s.hasStartTime = flag;
      if (is("hasEndTime") || is("hasExpirationTime")) s.hasEndTime = flag;
      if (is("hasMessage")) s.hasMessage = flag;
      if (is("hasReapplyLimit")) s.hasReapplyLimit = flag;
      if (is("hasRunningMessage")) s.hasRunningMessage = flag;
      if (is("hasTemporalDistribution")) s.hasTemporalDistribution = flag;
      if (is("hasTimeRange")) s.hasTimeRange = flag;
      if (is("hasWhose")) s.hasWhose = flag;
      if (is("messageShowActionButton")) s.messageShowActionButton = flag;
      if (is("messageShowCancelButton")) s.messageShowCancelButton = flag;
      if (is("restartShutdownAllowCancel")) s.restartShutdownAllowCancel = flag;
      if (is("retry")) s.retry = flag;
      break;
    case PresetKind::Reapply:
      s.reapply = flag;
      // Whatever the flag, reading "reapply" also clears hasReapplyInterval.
      s.hasReapplyInterval = 0;
      break;
    case PresetKind::Integer: {
      const auto value = LexicalInteger<std::int32_t>(ansi);
      // The text is parsed as a signed 32-bit number and then converted, so "-1" is stored as
      // 4294967295.
      if (is("reapplyLimit")) s.reapplyLimit = static_cast<std::uint32_t>(value);
      if (is("retryCount")) s.retryCount = static_cast<std::uint32_t>(value);
      if (is("whoseQuestionID")) s.whoseQuestionID = static_cast<std::uint32_t>(value);
      break;
    }
    case PresetKind::SecondsOffset: {
      // Seconds become microseconds: "90" gives 90000000.
      const std::int64_t microseconds = LexicalInteger<std::int64_t>(ansi) * 1000000;
      if (is("beginDateAbsoluteDay") || is("startTime")) s.startOffset = microseconds;
      if (is("endTime") || is("expirationTime")) s.endOffset = microseconds;
      if (is("temporalDistribution")) s.temporalDistribution = microseconds;
      break;
    }
    case PresetKind::SecondOfDay: {
      const std::int64_t seconds = LexicalInteger<std::int64_t>(ansi);
      // Wraps any second count into 0 to 86399, negatives included: -60 gives 86340 and 90000
      // gives 3600.
      const auto ofDay = static_cast<std::uint64_t>(((seconds % 86400) + 86400) % 86400);
      (is("beginTimeSecondOfDay") ? s.timeRangeStart : s.timeRangeEnd) = TimeOfDay::FromSeconds(ofDay);
      break;
    }
    case PresetKind::IntervalName: {
      // An unknown display name gives index 0, which is "1 minute".
      const std::int32_t index = IntervalIndexFromName(StringRange(ansi));
      if (is("forceRestartShutdownInterval")) s.forceRestartShutdownInterval = index;
      if (is("messagePostponementInterval")) s.messagePostponementInterval = index;
      if (is("messageTimeoutInterval")) s.messageTimeoutInterval = index;
      if (is("restartShutdownPostponementInterval")) s.restartShutdownPostponementInterval = index;
      if (is("retryDelay")) s.retryDelay = index;
      break;
    }
    case PresetKind::Enumeration:
      // Names outside the stored list raise UnknownActiveUserRequirement or
      // UnknownRetryWaitBehavior.
      if (is("activeUserRequirement")) s.activeUserRequirement = ActiveUserRequirementFromName(StringRange(ansi));
      if (is("retryWaitBehavior")) s.retryWaitBehavior = RetryWaitBehaviorFromName(StringRange(ansi));
      break;
    // Matching is by substring, and "Shutdown" is tested last, so text containing both words
    // yields Shutdown. "RestartComputer" yields Restart, and text with neither yields Nothing.
    case PresetKind::PostAction:
      s.postActionBehavior = PostActionBehavior::Nothing;
      if (ansi.find("Restart") != std::string::npos) s.postActionBehavior = PostActionBehavior::Restart;
      if (ansi.find("Shutdown") != std::string::npos) s.postActionBehavior = PostActionBehavior::Shutdown;
      break;
    default:
      break;
  }
}

// Lock positions of the children of a "SettingsLocks" element, applied in this order.
struct LockRow {
  TextRange name;
  std::size_t position;
  bool orWith;
};

// Several rows share a position: "Reapply" and "ReapplyInterval" both use 16, and "HasMessage" and
// "PreActionShowUI" both use 0. Rows are applied top to bottom.
constexpr LockRow kTopLocks[] = {
    {LiteralRange("HasMessage"), 0, false},          {LiteralRange("PreActionShowUI"), 0, false},
    {LiteralRange("ActionUITitle"), 1, false},       {LiteralRange("HasRunningMessage"), 21, false},
    {LiteralRange("TimeRange"), 10, false},          {LiteralRange("StartDateTimeOffset"), 11, false},
    {LiteralRange("EndDateTimeOffset"), 12, false},  {LiteralRange("DayOfWeekConstraint"), 13, false},
    {LiteralRange("ActiveUserType"), 9, false},      {LiteralRange("ActiveUserRequirement"), 8, false},
    {LiteralRange("Whose"), 14, false},              {LiteralRange("PreActionCacheDownload"), 15, false},
    {LiteralRange("Reapply"), 16, false},            {LiteralRange("ReapplyInterval"), 16, true},
    {LiteralRange("ReapplyLimit"), 17, false},       {LiteralRange("RetryCount"), 18, false},
    {LiteralRange("RetryWait"), 19, false},          {LiteralRange("TemporalDistribution"), 20, false},
    {LiteralRange("ContinueOnErrors"), 24, false},   {LiteralRange("IsOffer"), 30, false},
    {LiteralRange("AnnounceOffer"), 31, false},      {LiteralRange("OfferDescriptionHTML"), 32, false},
    {LiteralRange("OfferCategory"), 33, false},
};
// "Postponement" and "Timeout" are ORed into the "DeadlineBehavior" lock, so either one locks that
// position.
constexpr LockRow kMessageLocks[] = {
    {LiteralRange("Title"), 1, false},           {LiteralRange("Text"), 2, false},
    {LiteralRange("AskToSaveWork"), 3, false},   {LiteralRange("ShowActionButton"), 4, false},
    {LiteralRange("ShowCancelButton"), 5, false}, {LiteralRange("DeadlineBehavior"), 6, false},
    {LiteralRange("ShowConfirmation"), 7, false}, {LiteralRange("Postponement"), 6, true},
    {LiteralRange("Timeout"), 6, true},
};
constexpr LockRow kRunningMessageLocks[] = {{LiteralRange("Text"), 23, false}};
// "Postponement", "Timeout" and "Deadline" all read into the same lock without ORing, in table
// order.
constexpr LockRow kPostActionLocks[] = {
    {LiteralRange("Behavior"), 25, false},     {LiteralRange("AllowCancel"), 26, false},
    {LiteralRange("Postponement"), 27, false}, {LiteralRange("Timeout"), 27, false},
    {LiteralRange("Deadline"), 27, false},     {LiteralRange("Title"), 28, false},
    {LiteralRange("Text"), 29, false},
};

// Walks the rows in table order, so rows that share a position act in sequence on the same flag.
template <std::size_t N>
void ApplyLocks(const XMLElement& element, const LockRow (&rows)[N], SettingsLocks& locks) {
  for (const LockRow& row : rows) {
    bool& lock = locks.Flag(row.position);
    if (row.orWith) {
      bool value = false;
      XmlReadChildFlags(element, row.name, value);
      lock = lock || value;
    } else {
      XmlReadChildFlags(element, row.name, lock);
    }
  }
}

}  // namespace

// The top rows are read from the locks element itself; the per-section rows are read from its
// nested children. "PreAction" and "Message" share one table.
void ReadSettingsLocks(const XMLElement& element, SettingsLocks& locks) {
  ApplyLocks(element, kTopLocks, locks);
  for (const XMLElement& child : element.Children()) {
    const TextRange name = child.NameRange();
    if (name == LiteralRange("PreAction") || name == LiteralRange("Message")) {
      ApplyLocks(child, kMessageLocks, locks);
    } else if (name == LiteralRange("RunningMessage")) {
      ApplyLocks(child, kRunningMessageLocks, locks);
    } else if (name == LiteralRange("PostActionBehavior")) {
      ApplyLocks(child, kPostActionLocks, locks);
    }
  }
}

// The locks element is the settings name plus "Locks", so "Settings" gives "SettingsLocks". When
// present, every such child adds to one fresh SettingsLocks that replaces settings.locks; when
// absent, the locks are cleared.
void ReadActionSettings(const XMLElement& element, TextRange name, ActionSettings& settings) {
  const AutoUString<UTF8> locksName = [&] {
    AutoUString<UTF8> n(name);
    n.Append(LiteralRange("Locks"));
    return n;
  }();
  if (HasChildNamed(element, locksName)) {
    SettingsLocks locks;
    for (const XMLElement& child : element.Children()) {
      if (child.NameRange() == locksName.Range_()) ReadSettingsLocks(child, locks);
    }
    settings.locks = locks;
  } else {
    settings.locks.reset();
  }

  ReadState state;
  // The local zone is read once per call and shared by every settings element through the state.
  const TimeZoneOffset local = GetLocalZoneOffset();
  state.localZoneMicroseconds = local.microseconds;
  state.localZone = local;
  for (const XMLElement& s : element.Children()) {
    if (s.NameRange() == name) ReadOneSettingsElement(s, settings, state);
  }
  // Set only when some element asked for UTC, and never reset to 0 here. The legacy conversion
  // runs once, after every element has been read.
  if (state.useUTC) settings.useUTCTime = 1;
  if (state.convertLegacy) settings.ConvertLegacyDeadlines();
}

// Children whose names are not in the table are skipped. Deadlines are always converted, since
// every preset is in the older form.
void ReadActionPresetSettings(const XMLElement& preset, ActionSettings& settings) {
  for (const XMLElement& child : preset.Children()) {
    const PresetRow* row = FindPresetRow(child.NameRange());
    if (row) ApplyPresetValue(row->name, row->kind, child.Text(), settings);
  }
  settings.ConvertLegacyDeadlines();
}

// The settings are read into a local first, so if reading throws, the caller's value is left as it
// was.
void ReadOptionalActionSettings(const XMLElement& element, TextRange name, std::optional<ActionSettings>& settings) {
  if (!HasChildNamed(element, name)) {
    settings.reset();
    return;
  }
  ActionSettings read;
  ReadActionSettings(element, name, read);
  settings = std::move(read);
}

ActionSettings ParseActionSettings(TextRange xml) {
  try {
    return ReadSettingsRoot(*ParseXMLFromReader(xml));
  } catch (...) {
    // Documents the XML library refuses (or that fail while read) get a second chance with the
    // system's own lenient reader; its error is the one reported.
  }
  return ReadSettingsRoot(*ParseXMLDocument(xml));
}

// Unlike ParseActionSettings, this tries one parser only and accepts only the "ActionSettings"
// form. A missing "ContentID" attribute gives contentID an empty range.
ActionSettings ParseActionSettingsWithContentID(TextRange xml, AutoUString<UTF8>& contentID) {
  const std::unique_ptr<XMLElement> root = ParseXMLFromReader(xml);
  if (root->NameRange() != LiteralRange("ActionSettings") || !HasChildNamed(*root, LiteralRange("Settings"))) {
    RaiseFailedToParse();
  }
  ActionSettings settings;
  ReadActionSettings(*root, LiteralRange("Settings"), settings);
  contentID.Assign(root->HasAttribute("ContentID") ? root->Attribute("ContentID") : TextRange());
  return settings;
}
