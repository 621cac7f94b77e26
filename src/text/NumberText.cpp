/*
 * Formats integers into a fixed buffer in bases from 2 to 36, formats decimal and locale-dependent
 * number text through ICU, and parses floating-point and size texts. NumberText writes digits from
 * the end of its buffer towards the front and places an optional sign just before the first digit,
 * so padding and Range only move one start index. ParseFloatingPoint validates its pieces with
 * small digit and blank helpers, then builds a canonical text for std::from_chars.
 */
#include "text/NumberText.h"

#include <unicode/numberformatter.h>
#include <unicode/locid.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/Numerals.h"
#include "text/Transcoders.h"

namespace {

// Indexed by digit value, so any base up to 36 finds its digit here.
constexpr char kNumberDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Only the space counts as a blank; tabs and other whitespace make a part invalid.
bool NumberIsBlank(char c) { return c == ' '; }
bool NumberIsDigit(char c) { return c >= '0' && c <= '9'; }

// Collects the digits of a part that holds only digits and blanks; false for any other byte.
bool NumberDigitsOnly(std::string_view part, std::string& digits) {
  for (char c : part) {
    if (NumberIsDigit(c))
      digits += c;
    else if (!NumberIsBlank(c))
      return false;
  }
  return true;
}

// Blanks, then at most one sign, then digits and blanks only.
bool NumberSignedDigits(std::string_view part, bool& negative, std::string& digits) {
  std::size_t i = 0;
  while (i < part.size() && NumberIsBlank(part[i])) ++i;
  // negative is set only when a sign is present; otherwise it keeps the caller's value. Blanks may
  // follow the sign, as in "- 12".
  if (i < part.size() && (part[i] == '-' || part[i] == '+')) negative = part[i++] == '-';
  return NumberDigitsOnly(part.substr(i), digits);
}

// Accepts inf, infinity and nan in any case, with blanks around the word and between a sign and
// the word. " -Inf " gives minus infinity; "+nan" raises, because NaN takes no sign.
double ParseInfinityOrNaN(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && NumberIsBlank(text[b])) ++b;
  while (e > b && NumberIsBlank(text[e - 1])) --e;
  bool hasSign = false, negative = false;
  if (b < e && (text[b] == '-' || text[b] == '+')) {
    hasSign = true;
    negative = text[b] == '-';
    ++b;
    while (b < e && NumberIsBlank(text[b])) ++b;
  }
  const TextRange word(text.data() + b, e - b);
  if (EqualsIgnoreCaseAscii(word, LiteralRange("inf")) || EqualsIgnoreCaseAscii(word, LiteralRange("infinity")))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (!hasSign && EqualsIgnoreCaseAscii(word, LiteralRange("nan"))) return std::numeric_limits<double>::quiet_NaN();
  throw NotAFloatingPoint();
}

}  // namespace

NumberText::NumberText(std::uint64_t value, unsigned base) { WriteDigits(value, base); }

NumberText::NumberText(std::int64_t value, unsigned base) {
  // Unsigned negation handles INT64_MIN: 0 minus 2^63 modulo 2^64 is 2^63, which a signed negation
  // could not hold.
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (value < 0) {
    sign_ = '-';
    showSign_ = true;
  }
  WriteDigits(magnitude, base);
}

void NumberText::WriteDigits(std::uint64_t magnitude, unsigned base) {
  // A base outside 2 to 36 falls back to 10 without an error.
  if (base < 2 || base > 36) base = 10;
  position_ = kDigits + 1;
  // The do loop writes at least one digit, so zero gives "0". In base 16, 255 puts f at indices 64
  // and 63 and leaves position_ at 63.
  do {
    buffer_[--position_] = kNumberDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude);
  PlaceSign();
}

void NumberText::PlaceSign() {
  // Writing the sign again after padding moves it in front of the new zeros.
  if (showSign_) buffer_[position_ - 1] = sign_;
}

void NumberText::PadToWidth(unsigned width) {
  if (width > kDigits) width = kDigits;
  while (kDigits + 1 - position_ < width) buffer_[--position_] = '0';
  PlaceSign();
}

TextRange NumberText::Range() const {
  // When a sign is shown, the range starts one place before the first digit.
  const unsigned first = showSign_ ? position_ - 1 : position_;
  return TextRange(buffer_ + first, buffer_ + kDigits + 1);
}

AutoUString<UTF8> DecimalText(std::uint64_t value) { return AutoUString<UTF8>(FormatUnsigned64(value, 1).Range()); }

AutoUString<UTF8> DecimalText(std::int64_t value) { return AutoUString<UTF8>(FormatSigned64(value, 1).Range()); }

// Zero decimals give a whole number grouped for the locale.
AutoUString<UTF8> DecimalUString(std::uint64_t value) { return LocaleNumberText(FormatUnsigned64(value, 1).Range(), 0); }

AutoUString<UTF8> LocaleNumberText(TextRange digits, unsigned decimals) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::number::LocalizedNumberFormatter formatter =
      icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
          .precision(icu::number::Precision::fixedFraction(static_cast<int32_t>(decimals)));
  const icu::number::FormattedNumber formatted =
      formatter.formatDecimal(icu::StringPiece(digits.begin(), static_cast<int32_t>(digits.size())), err);
  const icu::UnicodeString text = formatted.toString(err);
  // On an ICU failure the input digits are returned unchanged, transcoded from US-ASCII to UTF-8.
  if (U_FAILURE(err) || text.isBogus()) {
    AutoUString<UTF8> plain;
    UStringReceiver<AutoUString<UTF8>> builder(plain, static_cast<std::uint32_t>(digits.size() * 4));
    StreamTranscoder<UTF8, USAscii> transcoder(builder);
    transcoder.Begin(USAscii());
    transcoder.Receive(digits.begin(), digits.end());
    transcoder.End();
    return plain;
  }
  const char16_t* units = text.getBuffer();
  return TranscodeU16ToU8(TextRange16(units, static_cast<std::size_t>(text.length())));
}

double ParseFloatingPoint(TextRange range) {
  const std::string_view text = range.View();
  // Any n or N goes to the infinity and NaN reader, which raises for everything else, so "1e5n"
  // fails there.
  if (text.find_first_of("nN") != text.npos) return ParseInfinityOrNaN(text);

  std::string_view mantissa = text;
  long long exponent = 0;
  const std::size_t e = text.find_first_of("eE");
  if (e != text.npos) {
    mantissa = text.substr(0, e);
    bool negativeExponent = false;
    std::string expDigits;
    // The exponent needs at least one digit, so "1e" and "1e+" raise.
    if (!NumberSignedDigits(text.substr(e + 1), negativeExponent, expDigits) || expDigits.empty())
      throw NotAFloatingPoint();
    for (char c : expDigits) {
      exponent = exponent * 10 + (c - '0');
      // The clamp keeps the long long from overflowing on very long exponents; the result still
      // saturates to infinity or zero.
      if (exponent > 1000000) exponent = 1000000;  // far beyond the double range either way
    }
    if (negativeExponent) exponent = -exponent;
  }
  std::string_view integerPart = mantissa;
  std::string fraction;
  const std::size_t dot = mantissa.find('.');
  if (dot != mantissa.npos) {
    integerPart = mantissa.substr(0, dot);
    if (!NumberDigitsOnly(mantissa.substr(dot + 1), fraction)) throw NotAFloatingPoint();
  }
  bool negative = false;
  std::string integerDigits;
  if (!NumberSignedDigits(integerPart, negative, integerDigits)) throw NotAFloatingPoint();
  // At least one digit is required in the integer part or the fraction: "." and "-" raise, while
  // ".5" and "5." pass.
  if (integerDigits.empty() && fraction.empty()) throw NotAFloatingPoint();

  // A canonical text for the correctly rounded conversion of the standard library.
  std::string canonical = integerDigits.empty() ? std::string("0") : integerDigits;
  if (!fraction.empty()) canonical.append(1, '.').append(fraction);
  // " -1 2.5e3" yields digits "12", fraction "5" and exponent 3, so the canonical text is
  // "12.5e3", which gives 12500 and then -12500. The sign stays out of the canonical text and is
  // applied at the end.
  canonical.append(1, 'e').append(std::to_string(exponent));
  double value = 0;
  const auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
  (void)end;
  // Out of range, the exponent plus the count of significant integer digits decides the direction:
  // "123e400" gives 403, which is infinity, while "0.5e-400" gives -400, which is zero.
  if (ec == std::errc::result_out_of_range) {
    const std::size_t firstSignificant = integerDigits.find_first_not_of('0');
    const long long magnitude =
        exponent + (firstSignificant == std::string::npos ? 0 : static_cast<long long>(integerDigits.size() - firstSignificant));
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    throw NotAFloatingPoint();
  }
  return negative ? -value : value;
}

std::uint64_t ParseSizeWithUnits(TextRange range) {
  const std::string_view text = range.View();
  // Only the leading digits count; any other bytes are ignored apart from a two-letter unit at the
  // end.
  std::size_t n = 0;
  while (n < text.size() && NumberIsDigit(text[n])) ++n;
  // Whole numbers are read exactly; a double would round counts above 2^53.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // value * 10 + digit fits in 64 bits exactly when value is at most (UINT64_MAX - digit) / 10,
    // so the check comes before the multiply.
    if (value > (UINT64_MAX - digit) / 10) throw NumeralTooLarge();
    value = value * 10 + digit;
  }
  // At least one byte must precede the unit, and units match in upper case only. "4KB" gives 4096
  // and "2 GB" gives 2^31, while "4kb" returns 4 unshifted.
  if (text.size() >= 3) {
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    const std::string_view suffix = text.substr(text.size() - 2);
    for (int i = 0; i < 4; ++i) {
      if (suffix == kUnits[i]) {
        const unsigned shift = 10u * static_cast<unsigned>(i + 1);
        // Shifting a value above UINT64_MAX >> shift would drop its high bits, so such a value
        // raises instead.
        if (value > (UINT64_MAX >> shift)) throw NumeralTooLarge();
        return value << shift;
      }
    }
  }
  return value;
}
