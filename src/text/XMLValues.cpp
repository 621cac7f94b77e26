/*
 * Converts XML Schema value texts to and from the system's time types. ParseXMLDateTimeZone reads
 * date and time fields at fixed positions and adds up to six fraction digits as whole
 * microseconds. It then shifts the result to UTC by an explicit zone suffix or, without one, by
 * the local offset that XMLLocalOffsetAt gets from mktime. XMLDurationToTimeInterval feeds each
 * byte to an XMLDurationReader, whose allowed bit set says which designators may come next. Result
 * checks that the text ended on a designator and sums the components with overflow checks.
 * ParseISODate and FormatISODate handle plain YYYY-MM-DD dates.
 */
#include "text/XMLValues.h"

#include <ctime>

#include "foundation/Numerals.h"

namespace {

const char kXMLDurationError[] = "Could not convert XMLDuration to TimeInterval";
const char kXMLDurationOverflow[] = "Could not convert XMLDuration to TimeInterval due to integer overflow.";
const char kXMLDurationPrecision[] =
    "Could not convert XMLDuration to TimeInterval: cannot handle more than microsecond precision.";

std::uint32_t XMLField(TextRange text, std::size_t offset, std::size_t length) {
  return ParseUnsigned32(text.Sub(offset, length));
}

bool XMLContains(TextRange text, char c) { return ContainsByte(text, c); }

// Seconds east of UTC in force on the local wall-clock reading, or the current offset when the C
// library cannot tell.
std::int64_t XMLLocalOffsetAt(const Date& date, const TimeOfDay& time) {
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year) - 1900;
  fields.tm_mon = date.month - 1;
  fields.tm_mday = date.day;
  fields.tm_hour = time.hour;
  fields.tm_min = time.minute;
  fields.tm_sec = time.second;
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies at that date, so the
  // offset is the one in force then, not now.
  fields.tm_isdst = -1;
  fields.tm_wday = -1;  // mktime sets it on success; -1 is also a valid time_t
  const std::time_t utc = std::mktime(&fields);
  if (fields.tm_wday < 0) return GetLocalZoneOffset().seconds;
  const std::int64_t wallAsUtc =
      (static_cast<std::int64_t>(date.DayNumber()) - kUnixEpochDayNumber) * 86400 + time.Seconds();
  // mktime reads the fields as local time. In a zone two hours east, 12:00 local is 10:00 UTC, so
  // the wall reading taken as UTC exceeds utc by 7200 seconds.
  return wallAsUtc - static_cast<std::int64_t>(utc);
}

// The set of designators allowed next, as bits.
enum XMLDurationBit : unsigned {
  kXMLMinus = 1,
  kXMLP = 2,
  kXMLD = 4,
  kXMLT = 8,
  kXMLH = 16,
  kXMLM = 32,
  kXMLPoint = 64,
  kXMLS = 128
};

unsigned XMLDurationBitOf(char c) {
  switch (c) {
    case '-': return kXMLMinus;
    case 'P': return kXMLP;
    case 'D': return kXMLD;
    case 'T': return kXMLT;
    case 'H': return kXMLH;
    case 'M': return kXMLM;
    case '.': return kXMLPoint;
    case 'S': return kXMLS;
    default: return 0;
  }
}

struct XMLDurationReader {
  unsigned allowed = kXMLMinus | kXMLP;
  bool digitsAllowed = false;
  bool digitsPending = false;
  std::uint32_t number = 0;
  std::uint32_t scale = 1;
  bool completed = false;
  bool inFraction = false;
  std::uint32_t secondsBeforePoint = 0;
  bool negative = false;
  std::uint64_t days = 0, hours = 0, minutes = 0, seconds = 0, microseconds = 0;

  [[noreturn]] static void Fail() { throw ExceptionPL(kXMLDurationError); }

  void NextComponent() {
    digitsPending = false;
    number = 0;
    scale = 1;
  }
  std::uint32_t TakeNumber() {
    if (!digitsPending) Fail();
    const std::uint32_t n = number;
    NextComponent();
    return n;
  }

  void Digit(char c) {
    digitsPending = true;
    const std::uint32_t d = static_cast<std::uint32_t>(c - '0');
    if (number > (UINT32_MAX - d) / 10) throw ExceptionPL(kXMLDurationOverflow);
    number = number * 10 + d;
    // Only "above a million" matters for the scale; holding it there keeps leading zeros harmless.
    if (scale <= 1000000) scale *= 10;
  }

  void Designator(char c) {
    switch (c) {
      case '-':
        negative = true;
        allowed &= ~kXMLMinus;
        break;
      case 'P':
        // After 'P' only 'D' or 'T' may follow. 'M' is accepted only after 'T', where it means
        // minutes, and 'Y' is never accepted.
        allowed = kXMLD | kXMLT;
        digitsAllowed = true;
        NextComponent();
        break;
      case 'D':
        days = TakeNumber();
        completed = true;
        digitsAllowed = false;
        allowed &= ~kXMLD;
        break;
      case 'T':
        // Digits without a designator before 'T' fail, as in "P1T". completed is cleared, so
        // "P1DT" with nothing after the 'T' fails in Result.
        if (digitsPending) Fail();
        completed = false;
        allowed = kXMLH | kXMLM | kXMLPoint | kXMLS;
        digitsAllowed = true;
        NextComponent();
        break;
      case 'H':
        hours = TakeNumber();
        completed = true;
        allowed &= ~kXMLH;
        break;
      case 'M':
        minutes = TakeNumber();
        completed = true;
        allowed &= ~(kXMLH | kXMLM);
        break;
      case '.':
        secondsBeforePoint = TakeNumber();
        inFraction = true;
        allowed &= ~(kXMLH | kXMLM | kXMLPoint);
        break;
      case 'S': {
        if (!digitsPending) Fail();
        if (inFraction) {
          seconds = secondsBeforePoint;
          // Six fraction digits leave scale at 1000000, and a seventh pushes it past. For
          // "PT0.5S", scale is 10 and microseconds is 1000000 / 10 * 5 = 500000; "PT0.05S" gives
          // scale 100 and 50000.
          if (scale > 1000000) throw ExceptionPL(kXMLDurationPrecision);
          microseconds = static_cast<std::uint64_t>(1000000 / scale) * number;
        } else {
          seconds = number;
        }
        completed = true;
        inFraction = false;
        digitsAllowed = false;
        NextComponent();
        allowed = 0;
        break;
      }
      default:
        Fail();
    }
  }

  TimeInterval Result() const {
    // An empty text, "P" or "PT" never completes. "PT1" leaves digits pending, and "PT1." is still
    // in a fraction. Each of these fails.
    if (digitsPending || inFraction || !completed) Fail();
    std::uint64_t total = 0;
    const std::uint64_t terms[][2] = {
        {days, 86400000000ull}, {hours, 3600000000ull}, {minutes, 60000000ull}, {seconds, 1000000ull}, {microseconds, 1}};
    for (const auto& term : terms) {
      std::uint64_t product;
      // Each component is scaled to microseconds and summed in 64 bits; 4294967295 days already
      // overflows the product.
      if (__builtin_mul_overflow(term[0], term[1], &product) || __builtin_add_overflow(total, product, &total)) {
        throw ExceptionPL(kXMLDurationOverflow);
      }
    }
    // Capping at INT64_MAX keeps both the cast and the negation below in range.
    if (total > static_cast<std::uint64_t>(INT64_MAX)) throw ExceptionPL(kXMLDurationOverflow);
    const TimeInterval value = static_cast<TimeInterval>(total);
    return negative ? -value : value;
  }
};

}  // namespace

std::int64_t ParseXMLDateTimeZone(TextRange text) {
  if (!text.empty() && text[0] == '-') throw InvalidDateTimeNegativeYear();
  if (text.size() < 19) throw InvalidDateTimeString();
  const std::uint32_t day = XMLField(text, 8, 2);
  const std::uint32_t month = XMLField(text, 5, 2);
  const std::uint32_t year = XMLField(text, 0, 4);
  const std::uint32_t hour = XMLField(text, 11, 2);
  const std::uint32_t minute = XMLField(text, 14, 2);
  const std::uint32_t second = XMLField(text, 17, 2);
  if (month < 1 || month > 12) throw InvalidDateTimeString();
  // Out-of-range fields would silently roll over into another date.
  const Date date(year, static_cast<std::int32_t>(month), static_cast<std::uint8_t>(day));
  if (day > 31 || !date.IsValid() || hour > 23 || minute > 59 || second > 59) throw InvalidDateTimeString();
  const TimeOfDay time(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                       static_cast<std::uint8_t>(second));

  // For 1970-01-02T00:00:00, the day difference is 1, so value is 86400 seconds, or 86400000000
  // microseconds, before any zone shift.
  std::int64_t value =
      ((static_cast<std::int64_t>(date.DayNumber()) - kUnixEpochDayNumber) * 86400 + time.Seconds()) * 1000000;

  TextRange rest = text.Sub(19);
  if (!rest.empty() && rest[0] == '.') {
    rest = rest.Sub(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] != '-' && rest[digits] != '+' && rest[digits] != 'Z') ++digits;
    if (digits > 0) {
      // At most seven digits are parsed, then padded or cut to six. ".3" gives 300000, ".1234567"
      // gives 123456, and any eighth digit or later is skipped unread.
      const std::size_t read = digits < 7 ? digits : 7;
      // Whole-number arithmetic: through a double, ".3" would come out as 299,999 microseconds.
      std::int64_t fraction = ParseUnsigned32(rest.Sub(0, read));
      for (std::size_t i = read; i < 6; ++i) fraction *= 10;
      if (read == 7) fraction /= 10;
      value += fraction;
      rest = rest.Sub(digits);
    }
  }

  // A 'Z', or a zero offset of either sign, anywhere in the rest means the value is already UTC.
  if (XMLContains(rest, 'Z') || ContainsText(rest, LiteralRange("+00:00")) || ContainsText(rest, LiteralRange("-00:00"))) {
    return value;
  }
  if ((XMLContains(rest, '+') || XMLContains(rest, '-')) && rest.size() == 6) {
    const std::int64_t hours = XMLField(rest, 1, 2);
    const std::int64_t minutes = XMLField(rest, 4, 2);
    // For "+05:30" the offset is 19800 seconds, so 12:00+05:30 becomes 06:30 UTC; a '-' sign adds
    // the offset instead.
    std::int64_t offset = hours * 3600 + minutes * 60;
    if (rest[0] == '-') offset = -offset;
    return value - offset * 1000000;
  }
  // Any other rest, the empty one included, is taken as local time.
  return value - XMLLocalOffsetAt(date, time) * 1000000;
}

TimeInterval XMLDurationToTimeInterval(TextRange text) {
  XMLDurationReader reader;
  for (const char c : text.View()) {
    const unsigned bit = XMLDurationBitOf(c);
    if (bit && (reader.allowed & bit)) {
      reader.Designator(c);
    } else if (reader.digitsAllowed && c >= '0' && c <= '9') {
      reader.Digit(c);
    } else {
      XMLDurationReader::Fail();
    }
  }
  return reader.Result();
}

Date ParseISODate(TextRange text) {
  // The fields sit at fixed positions up to byte 9; a shorter text cannot hold them.
  if (text.size() < 10) throw InvalidDateTimeString();
  const std::uint32_t year = XMLField(text, 0, 4);
  const std::uint32_t month = XMLField(text, 5, 2);
  const std::uint32_t day = XMLField(text, 8, 2);
  return Date(year, static_cast<std::int32_t>(month), static_cast<std::uint8_t>(day));
}

AutoUString<UTF8> FormatISODate(const Date& date) {
  AutoUString<UTF8> text;
  text.Append(FormatUnsigned32(date.year, 4).Range());
  text.Append('-');
  text.Append(FormatUnsigned32(static_cast<std::uint32_t>(date.month), 2).Range());
  text.Append('-');
  text.Append(FormatUnsigned32(date.day, 2).Range());
  return text;
}
