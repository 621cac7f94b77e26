/*
 * Converts text between named character sets and UTF-8 or UTF-16 through ICU converters, and maps
 * encoding names to Windows code pages and back. ICUConverter opens one ICU converter with a
 * chosen treatment of characters that cannot be converted. Its conversion methods fill an
 * AutoUString through CharsetConvertInto and report failures as a returned CharacterSetResult
 * carrying the escaped bad units. ConvertNamedEncoding opens the source and target converters and
 * picks a direct, UTF-8 or UTF-16 path. The process-wide deployment and system encodings live in
 * one mutex-guarded object that SetDeploymentTextEncoding fills.
 */
#include "text/CharacterSets.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/WindowsError.h"


namespace {

// Maps a lower-cased spelling to the canonical name that CanonicalName returns, so spellings of
// US-ASCII and Latin-1 compare equal.
struct CharsetAlias {
  const char* alias;
  const char* canonical;
};

// Sorted by alias: looked up by halving.
constexpr CharsetAlias kCharsetAliases[] = {
    {"ansi_x3.4-1968", "us-ascii"}, {"ansi_x3.4-1986", "us-ascii"}, {"ascii", "us-ascii"},
    {"cp367", "us-ascii"},          {"cp819", "iso-8859-1"},        {"csascii", "us-ascii"},
    {"csisolatin1", "iso-8859-1"},  {"ibm637", "us-ascii"},         {"ibm819", "iso-8859-1"},
    {"iso-ir-100", "iso-8859-1"},   {"iso-ir-6", "us-ascii"},       {"iso646-us", "us-ascii"},
    {"iso_646.irv:1991", "us-ascii"}, {"iso_8859-1", "iso-8859-1"}, {"iso_8859-1:1987", "iso-8859-1"},
    {"l1", "iso-8859-1"},           {"latin1", "iso-8859-1"},       {"us", "us-ascii"},
};

// A Windows code page number and the encoding name written for it; matched by canonical name in
// one direction and by exact number in the other.
struct CodePageRow {
  const char* name;
  std::uint32_t codePage;
};

// Walked in order; the first equal row wins, so the second "iso-2022-jp" row is never reached.
constexpr CodePageRow kCodePageRows[] = {
    {"ebcdic-cp-us", 37}, {"IBM437", 437}, {"ASMO-708", 708}, {"DOS-720", 720}, {"ibm737", 737},
    {"ibm775", 775}, {"ibm850", 850}, {"ibm852", 852}, {"ibm857", 857}, {"ibm861", 861},
    {"DOS-862", 862}, {"cp866", 866}, {"ibm869", 869}, {"CP870", 870}, {"windows-874", 874},
    {"x-EBCDIC-GreekModern", 875}, {"shift_jis", 932}, {"gb2312", 936}, {"ks_c_5601-1987", 949},
    {"big5", 950}, {"CP1026", 1026}, {"x-ebcdic-cp-us-euro", 1140}, {"x-ebcdic-germany-euro", 1141},
    {"x-ebcdic-denmarknorway-euro", 1142}, {"x-ebcdic-finlandsweden-euro", 1143},
    {"x-ebcdic-finlandsweden-euro", 1143}, {"x-ebcdic-italy-euro", 1144}, {"x-ebcdic-spain-euro", 1145},
    {"x-ebcdic-uk-euro", 1146}, {"x-ebcdic-france-euro", 1147}, {"x-ebcdic-international-euro", 1148},
    {"x-ebcdic-icelandic-euro", 1149}, {"unicode", 1200}, {"unicodeFFFE", 1201}, {"windows-1250", 1250},
    {"windows-1251", 1251}, {"Windows-1252", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254},
    {"windows-1255", 1255}, {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258},
    {"Johab", 1361}, {"macintosh", 10000}, {"x-mac-japanese", 10001}, {"x-mac-chinesetrad", 10002},
    {"x-mac-korean", 10003}, {"x-mac-arabic", 10004}, {"x-mac-hebrew", 10005}, {"x-mac-greek", 10006},
    {"x-mac-cyrillic", 10007}, {"x-mac-chinesesimp", 10008}, {"x-mac-ce", 10029},
    {"x-mac-icelandic", 10079}, {"x-mac-turkish", 10081}, {"x-Chinese-CNS", 20000},
    {"x-Chinese-Eten", 20002}, {"x-IA5", 20105}, {"x-IA5-German", 20106}, {"x-IA5-Swedish", 20107},
    {"x-IA5-Norwegian", 20108}, {"us-ascii", 20127}, {"x-EBCDIC-Germany", 20273},
    {"x-EBCDIC-DenmarkNorway", 20277}, {"x-EBCDIC-FinlandSweden", 20278}, {"x-EBCDIC-Italy", 20280},
    {"X-EBCDIC-Spain", 20284}, {"x-EBCDIC-UK", 20285}, {"x-EBCDIC-JapaneseKatakana", 20290},
    {"x-EBCDIC-Arabic", 20420}, {"x-EBCDIC-Greek", 20423}, {"x-EBCDIC-Hebrew", 20424},
    {"x-EBCDIC-KoreanExtended", 20833}, {"x-EBCDIC-Thai", 20838}, {"koi8-r", 20866},
    {"x-EBCDIC-Icelandic", 20871}, {"x-EBCDIC-CyrillicRussian", 20880}, {"x-EBCDIC-Turkish", 20905},
    {"x-EBCDIC-CyrillicSerbianBulgarian", 21025}, {"koi8-u", 21866}, {"iso-8859-1", 28591},
    {"iso-8859-2", 28592}, {"iso-8859-3", 28593}, {"iso-8859-4", 28594}, {"iso-8859-5", 28595},
    {"iso-8859-6", 28596}, {"iso-8859-7", 28597}, {"iso-8859-8", 28598}, {"iso-8859-9", 28599},
    {"iso-8859-15", 28605}, {"x-Europa", 29001}, {"iso-8859-8-i", 38598}, {"iso-2022-jp", 50220},
    {"csISO2022JP", 50221}, {"iso-2022-jp", 50222}, {"iso-2022-kr", 50225},
    {"x-EBCDIC-JapaneseAndKana", 50930}, {"x-EBCDIC-JapaneseAndUSCanada", 50931},
    {"x-EBCDIC-KoreanAndKoreanExtended", 50933}, {"x-EBCDIC-SimplifiedChinese", 50935},
    {"x-EBCDIC-TraditionalChinese", 50937}, {"x-EBCDIC-JapaneseAndJapaneseLatin", 50939},
    {"euc-jp", 51932}, {"EUC-CN", 51936}, {"euc-kr", 51949}, {"hz-gb-2312", 52936},
    {"x-iscii-de", 57002}, {"x-iscii-be", 57003}, {"x-iscii-ta", 57004}, {"x-iscii-te", 57005},
    {"x-iscii-as", 57006}, {"x-iscii-or", 57007}, {"x-iscii-ka", 57008}, {"x-iscii-ma", 57009},
    {"x-iscii-gu", 57010}, {"x-iscii-pa", 57011}, {"utf-7", 65000}, {"utf-8", 65001},
};

// Spellings of the Korean converter; CharsetPreferredName folds every one of them into
// "windows-949-2000" before any IANA lookup.
constexpr const char* kKoreanConverterNames[] = {"windows-949-2000", "windows-949", "KS_C_5601-1987",
                                                 "KS_C_5601-1989",   "KSC_5601",    "csKSC56011987",
                                                 "korean",           "iso-ir-149",  "ms949",
                                                 "x-KSC5601"};
// Spellings of the Thai converter, consulted only after the IANA lookup has failed.
constexpr const char* kThaiConverterNames[] = {"windows-874-2000", "TIS-620", "windows-874", "MS874",
                                               "x-windows-874"};

// Uses ICU's alias-style comparison, which ignores letter case and separator characters, so
// "KSC_5601" also matches "ksc5601".
template <std::size_t N>
bool CharsetNameIn(const char* name, const char* const (&names)[N]) {
  for (const char* candidate : names)
    if (ucnv_compareNames(name, candidate) == 0) return true;
  return false;
}

// The name the system prefers for a converter or a default-converter name.
std::string CharsetPreferredName(const char* name) {
  // A null name, as ucnv_getDefaultName may give, yields an empty string rather than a crash in
  // the calls below.
  if (!name) return std::string();
  if (CharsetNameIn(name, kKoreanConverterNames)) return "windows-949-2000";
  UErrorCode err = U_ZERO_ERROR;
  // The IANA standard name, when ICU knows one, wins over the spelling passed in.
  const char* iana = ucnv_getStandardName(name, "IANA", &err);
  if (U_SUCCESS(err) && iana) return iana;
  if (CharsetNameIn(name, kThaiConverterNames)) return "windows-874-2000";
  return name;
}

// Both encodings sit behind one mutex so a reader never sees one replaced without the other.
struct ProcessEncodings {
  std::mutex lock;
  IANANamedTextEncoding deployment{"US-ASCII"};
  IANANamedTextEncoding system{"US-ASCII"};
};

// A function-local static is built on first use, so the encodings exist before any other static
// initializer can ask for them.
ProcessEncodings& TheProcessEncodings() {
  static ProcessEncodings encodings;
  return encodings;
}

// The buffers below pass their length through an int8_t, whose largest value is 127.
constexpr std::size_t kMaxInvalidCharsShown = 127;

// "\x" and upper-case hexadecimal digits for each unit.
template <class Unit>
std::string CharsetEscapeUnits(const Unit* p, std::size_t n) {
  // The string literal's closing NUL is never indexed; the mask keeps every index within 0 to 15.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Each unit takes "\x" plus two hex digits per byte: 4 characters for char, 6 for char16_t.
  out.reserve(n * (2 + 2 * sizeof(Unit)));
  for (std::size_t i = 0; i < n; ++i) {
    out += "\\x";
    // Casting through the unsigned type first keeps a char of -61 at 195 (shown as "\xC3") instead
    // of sign-extending it.
    const unsigned v = static_cast<std::make_unsigned_t<Unit>>(p[i]);
    // Walks the nibbles from the highest: shifts 4 and 0 for a char, 12 down to 0 for a char16_t,
    // so 0xE9 prints as "\x00E9".
    for (int shift = 8 * static_cast<int>(sizeof(Unit)) - 4; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 15];
  }
  return out;
}

// Reads the bytes ICU kept from the last failed to-Unicode step of this converter; any error or
// empty result gives an empty string.
std::string InvalidBytesAfterToUnicode(UConverter* cnv) {
  char buf[kMaxInvalidCharsShown];
  int8_t len = static_cast<int8_t>(sizeof buf);
  UErrorCode err = U_ZERO_ERROR;
  ucnv_getInvalidChars(cnv, buf, &len, &err);
  if (U_FAILURE(err) || len <= 0) return std::string();
  return CharsetEscapeUnits(buf, static_cast<std::size_t>(len));
}

// The UTF-16 counterpart for a failed from-Unicode step, escaping each 16-bit unit.
std::string InvalidUnitsAfterFromUnicode(UConverter* cnv) {
  UChar buf[kMaxInvalidCharsShown];
  int8_t len = static_cast<int8_t>(kMaxInvalidCharsShown);
  UErrorCode err = U_ZERO_ERROR;
  ucnv_getInvalidUChars(cnv, buf, &len, &err);
  if (U_FAILURE(err) || len <= 0) return std::string();
  return CharsetEscapeUnits(reinterpret_cast<const char16_t*>(buf), static_cast<std::size_t>(len));
}

// ICU takes lengths and capacities as int32_t, so anything longer is refused with length_error
// before a call is made.
int32_t CharsetCapacity(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for conversion");
  return static_cast<int32_t>(n);
}

// Runs one ICU call into a fresh string of the given capacity; a reported overflow repeats it once
// with the exact size ICU asked for.
template <class StringT, class Call>
UErrorCode CharsetConvertInto(StringT& out, std::size_t capacity, Call call) {
  using Unit = typename StringT::Unit;
  // On the first pass an overflow makes ICU report the full length needed in written; the second
  // pass sizes the buffer to that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // AutoUString raises the capacity to at least 64 units, so a short or empty input still gets a
    // 64-unit buffer.
    StringT fresh(0, static_cast<std::uint32_t>(std::min<std::size_t>(capacity, UINT32_MAX)));
    const int32_t room = CharsetCapacity(fresh.Capacity());
    UErrorCode err = U_ZERO_ERROR;
    const int32_t written = call(reinterpret_cast<Unit*>(fresh.Start()), room, &err);
    // A second overflow is not retried and falls through to the failure return below.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    // ICU warnings are not failures, so output that fills the buffer with no room for a terminator
    // is kept; AutoUString stores no NUL.
    if (U_FAILURE(err)) return err;
    fresh.SetEnd(fresh.Start() + written);
    // The target is replaced only on success, so a failure leaves out as it was.
    out = std::move(fresh);
    return err;
  }
  return U_BUFFER_OVERFLOW_ERROR;
}

// True when any byte is 0x80 or above, meaning the text is not plain ASCII.
bool CharsetHasNonAscii(TextRange r) {
  for (char c : r.View())
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

// ---- IANANamedTextEncoding ----

std::string IANANamedTextEncoding::CanonicalName() const {
  // Lower-cases the name first, so "LATIN1" and "latin1" find the same row.
  std::string lower = NameStr();
  for (char& c : lower) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  const auto* first = std::begin(kCharsetAliases);
  const auto* last = std::end(kCharsetAliases);
  // The comparator answers whether the alias sorts before the key, which lower_bound needs to land
  // on the first alias not less than the key.
  const auto* it = std::lower_bound(first, last, lower,
                                    [](const CharsetAlias& a, const std::string& key) { return key.compare(a.alias) > 0; });
  // A name not in the alias table comes back lower-cased, so "UTF-8" becomes "utf-8".
  if (it != last && lower == it->alias) return it->canonical;
  return lower;
}

bool operator==(const IANANamedTextEncoding& a, const IANANamedTextEncoding& b) {
  const std::string ca = a.CanonicalName(), cb = b.CanonicalName();
  // The canonical names are already lower case; the comparison also ignores ASCII case. "ASCII"
  // and "US-ASCII" both canonicalize to "us-ascii" and compare equal.
  return EqualsIgnoreCaseAscii(StringRange(ca), StringRange(cb));
}

// ---- process-wide encodings ----

IANANamedTextEncoding DeploymentTextEncoding() {
  // Returns a copy taken under the lock, so the caller keeps a stable value while another thread
  // may replace it.
  ProcessEncodings& e = TheProcessEncodings();
  std::lock_guard guard(e.lock);
  return e.deployment;
}

IANANamedTextEncoding SystemTextEncoding() {
  ProcessEncodings& e = TheProcessEncodings();
  std::lock_guard guard(e.lock);
  return e.system;
}

const IANANamedTextEncoding& UTF8TextEncoding() {
  static const IANANamedTextEncoding utf8("UTF-8");
  return utf8;
}

std::string SystemDefaultEncodingName() { return CharsetPreferredName(ucnv_getDefaultName()); }

void SetDeploymentTextEncoding(TextRange name) {
  std::string deployment;
  try {
    // Opening a converter turns the given spelling into ICU's preferred name; an unknown name or
    // any other throw falls back to the default converter's name.
    deployment = ICUConverter(name, kInvalidCharacterStop, true).Name();
  } catch (...) {
    deployment = SystemDefaultEncodingName();
  }
  std::string system;
  try {
    // A null name opens ICU's default converter.
    system = ICUConverter(static_cast<const char*>(nullptr), kInvalidCharacterStop, true).Name();
  } catch (...) {
    system = SystemDefaultEncodingName();
  }
  const IANANamedTextEncoding deploymentName(StringRange(deployment));
  const IANANamedTextEncoding systemName(StringRange(system));
  // Both names are resolved before the lock is taken, so it is held only for the two assignments.
  ProcessEncodings& e = TheProcessEncodings();
  std::lock_guard guard(e.lock);
  e.deployment = deploymentName;
  e.system = systemName;
}

// ---- results ----

std::string ICUResult::ErrorName() const { return u_errorName(static_cast<UErrorCode>(code_)); }

std::string ICUResult::IcuDescription() const {
  // A code of 1 from the unknown-action case in Open reads "UErrorCode=1
  // [U_ILLEGAL_ARGUMENT_ERROR] in InvalidCharacterAction".
  std::string text = "UErrorCode=" + std::to_string(static_cast<std::uint32_t>(code_)) + " [" + ErrorName() + "]";
  if (!operation_.empty()) text += " in " + operation_;
  return text;
}

std::string ICUResult::Description() const { return IcuDescription(); }

const char* ICUResult::what() const noexcept {
  // Building the description allocates and may throw; the catch keeps what() noexcept by falling
  // back to the type name text.
  try {
    std::string description = Description();
    // An unchanged text keeps its storage, so earlier what() and Text() results stay valid.
    if (description != descriptionCache_) descriptionCache_ = std::move(description);
    return descriptionCache_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}

TextRange ICUResult::Text() const { return CStringRange(what()); }

// An empty context adds nothing, so no stray colon appears in the message.
std::string CharacterSetResult::ContextPrefix() const { return context_.empty() ? std::string() : " " + context_ + ":"; }

std::string CharacterSetResult::Description() const {
  std::string text = "CharacterSetResult:" + ContextPrefix() + " " + IcuDescription();
  // The escaped bad units are appended inside quotes and brackets when the converter reported any.
  if (!invalidBytes_.empty()) text += " [\"" + invalidBytes_ + "\"]";
  return text;
}

std::string WindowsCharacterSetResult::ErrorName() const { return WindowsErrorText(windowsCode_, nullptr).Str(); }

std::string WindowsCharacterSetResult::Description() const {
  // Reports the Windows code rather than the ICU code, which this type always sets to 0.
  std::string text = "WindowsCharacterSetResult:" + ContextPrefix() + " Error " + std::to_string(windowsCode_) + " (" +
                     ErrorName() + ")";
  if (!Operation().empty()) text += " in " + Operation();
  return text;
}

// ---- ICUConverter ----

ICUConverter::ICUConverter(const std::string& name, int action, bool stopOnIllegal) {
  // An empty name becomes null, which opens ICU's default converter.
  Open(name.empty() ? nullptr : name.c_str(), action, stopOnIllegal);
}

ICUConverter::ICUConverter(TextRange name, int action, bool stopOnIllegal)
    : ICUConverter(name.Str(), action, stopOnIllegal) {}

ICUConverter::ICUConverter(const char* name, int action, bool stopOnIllegal) {
  Open(name && *name ? name : nullptr, action, stopOnIllegal);
}

// The handle is exchanged for null so the moved-from object's destructor does not close it a
// second time.
ICUConverter::ICUConverter(ICUConverter&& other) noexcept
    : isUtf8_(other.isUtf8_), name_(std::move(other.name_)), converter_(std::exchange(other.converter_, nullptr)),
      action_(other.action_) {}

ICUConverter& ICUConverter::operator=(ICUConverter&& other) noexcept {
  if (this != &other) {
    // Closes this object's own converter before taking the other's handle.
    Close();
    isUtf8_ = other.isUtf8_;
    name_ = std::move(other.name_);
    converter_ = std::exchange(other.converter_, nullptr);
    action_ = other.action_;
  }
  return *this;
}

ICUConverter::~ICUConverter() { Close(); }

void ICUConverter::Close() noexcept {
  if (converter_) ucnv_close(converter_);
  converter_ = nullptr;
  // Clearing the name keeps a closed converter from reporting the encoding it had.
  name_.clear();
}

void ICUConverter::Open(const char* name, int action, bool stopOnIllegal) {
  // Releases any converter already open, so Open can be repeated without leaking.
  Close();
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name, &err);
  if (U_FAILURE(err) || !cnv) throw ICUResult(err, "ucnv_open");
  converter_ = cnv;
  // On a failed setup step, copies the code into the exception, then closes the half-configured
  // converter before throwing, so a failed constructor leaks nothing.
  auto check = [&](const char* operation) {
    if (U_FAILURE(err)) {
      const ICUResult failure(err, operation);
      Close();
      throw failure;
    }
  };
  switch (action) {
    case kInvalidCharacterStop:
      ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      check("ucnv_setFromUCallBack");
      ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      check("ucnv_setToUCallBack");
      break;
    case kInvalidCharacterEscape:
      ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_UNICODE, nullptr, nullptr, &err);
      check("ucnv_setFromUCallBack");
      ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_ESCAPE, UCNV_ESCAPE_UNICODE, nullptr, nullptr, &err);
      check("ucnv_setToUCallBack");
      break;
    case kInvalidCharacterSubstitute: {
      static const UChar kQuestionMark[] = {u'?'};
      // The substitute is a single '?' unit, used when converting from Unicode.
      ucnv_setSubstString(cnv, kQuestionMark, 1, &err);
      check("ucnv_setSubstString");
      // With stopOnIllegal, ICU still stops on ill-formed input and substitutes only for
      // characters the set cannot represent.
      const void* context = stopOnIllegal ? UCNV_SUB_STOP_ON_ILLEGAL : nullptr;
      ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, context, nullptr, nullptr, &err);
      check("ucnv_setFromUCallBack");
      ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_SUBSTITUTE, context, nullptr, nullptr, &err);
      check("ucnv_setToUCallBack");
      break;
    }
    default:
      // An action outside the three known values is refused as an illegal argument.
      err = U_ILLEGAL_ARGUMENT_ERROR;
      check("InvalidCharacterAction");
  }
  action_ = action;
  // Resets err because ucnv_getName needs a success code on entry; earlier errors have already
  // been thrown.
  err = U_ZERO_ERROR;
  name_ = CharsetPreferredName(ucnv_getName(cnv, &err));
  // The IANA preferred name of ICU's UTF-8 converter is "UTF-8", so this flag marks the cases
  // where UTF-8 bytes can be copied unchanged.
  isUtf8_ = name_ == "UTF-8";
}

// A closed converter is never single-byte.
bool ICUConverter::IsSingleByte() const { return converter_ && ucnv_getType(converter_) == UCNV_SBCS; }

// A closed converter reports 1.
int ICUConverter::MinCharSize() const { return converter_ ? ucnv_getMinCharSize(converter_) : 1; }

CharacterSetResult ICUConverter::ToUtf16(TextRange in, AutoUString<UTF16>& out) {
  // Computed before conversion so an input over INT32_MAX throws length_error instead of calling
  // ICU.
  const int32_t length = CharsetCapacity(in.size());
  // The first buffer holds as many UTF-16 units as there are input bytes; a larger result takes
  // the retry in CharsetConvertInto.
  const UErrorCode err = CharsetConvertInto(out, in.size(), [&](char16_t* dest, int32_t room, UErrorCode* e) {
    return ucnv_toUChars(converter_, reinterpret_cast<UChar*>(dest), room, in.begin(), length, e);
  });
  if (U_FAILURE(err)) return CharacterSetResult(err, "ucnv_toUChars", InvalidBytesAfterToUnicode(converter_));
  return CharacterSetResult();
}

CharacterSetResult ICUConverter::FromUtf16(TextRange16 in, AutoUString<UTF8>& out) {
  const int32_t length = CharsetCapacity(in.size());
  // Worst case per unit plus ten characters of slack: a maximum char size of 3 and 20 units give
  // 90 bytes.
  const std::size_t capacity = static_cast<std::size_t>(ucnv_getMaxCharSize(converter_)) * (in.size() + 10);
  const UErrorCode err = CharsetConvertInto(out, capacity, [&](char* dest, int32_t room, UErrorCode* e) {
    return ucnv_fromUChars(converter_, dest, room, reinterpret_cast<const UChar*>(in.begin()), length, e);
  });
  if (U_FAILURE(err)) return CharacterSetResult(err, "ucnv_fromUChars", InvalidUnitsAfterFromUnicode(converter_));
  return CharacterSetResult();
}

CharacterSetResult ICUConverter::FromUtf8(TextRange in, AutoUString<UTF8>& out) {
  // Empty input or a UTF-8 target needs no conversion, so the bytes are copied as they are.
  if (in.empty() || isUtf8_) {
    out.Assign(in);
    return CharacterSetResult();
  }
  if (action_ == kInvalidCharacterSubstitute) {
    const int32_t length = CharsetCapacity(in.size());
    const std::size_t capacity = static_cast<std::size_t>(ucnv_getMaxCharSize(converter_)) * (in.size() + 10);
    const UErrorCode err = CharsetConvertInto(out, capacity, [&](char* dest, int32_t room, UErrorCode* e) {
      // With substitution, ICU converts UTF-8 straight into the target set in one call without a
      // UTF-16 buffer.
      return ucnv_fromAlgorithmic(converter_, UCNV_UTF8, dest, room, in.begin(), length, e);
    });
    if (U_FAILURE(err)) return CharacterSetResult(err, "ucnv_fromAlgorithmic", InvalidUnitsAfterFromUnicode(converter_));
    return CharacterSetResult();
  }
  AutoUString<UTF16> wide;
  try {
    // Other actions read the UTF-8 through a temporary UTF-8 converter with the same action, so
    // bad input stops or escapes as this converter would.
    ICUConverter utf8("UTF-8", action_, true);
    CharacterSetResult r = utf8.ToUtf16(in, wide);
    if (!r.IsSuccess()) return r;
  } catch (const ICUResult& failure) {
    // A failure to open that converter is returned as a result rather than thrown.
    return CharacterSetResult(failure);
  }
  return FromUtf16(wide, out);
}

CharacterSetResult ICUConverter::FromUtf8Named(TextRange in, AutoUString<IANANamedTextEncoding>& out) {
  CharacterSetResult r = FromUtf8(in, out);
  // The label is set even when the conversion failed.
  out.SetEncoding(IANANamedTextEncoding(StringRange(name_)));
  return r;
}

CharacterSetResult ICUConverter::ToUtf8(const EncodedTextRange& in, AutoUString<UTF8>& out) {
  const TextRange bytes = in.Range();
  if (bytes.empty() || isUtf8_) {
    out.Assign(bytes);
    return CharacterSetResult();
  }
  if (action_ == kInvalidCharacterSubstitute) {
    const int32_t length = CharsetCapacity(bytes.size());
    // Three UTF-8 bytes per input byte plus slack: 20 input bytes give a first capacity of 90.
    const UErrorCode err = CharsetConvertInto(out, (bytes.size() + 10) * 3, [&](char* dest, int32_t room, UErrorCode* e) {
      return ucnv_toAlgorithmic(UCNV_UTF8, converter_, dest, room, bytes.begin(), length, e);
    });
    if (U_FAILURE(err)) return CharacterSetResult(err, "ucnv_toAlgorithmic", InvalidBytesAfterToUnicode(converter_));
    return CharacterSetResult();
  }
  AutoUString<UTF16> wide;
  // Without substitution the bytes go to UTF-16 through this converter, then to UTF-8 through a
  // temporary UTF-8 converter with the same action.
  CharacterSetResult r = ToUtf16(bytes, wide);
  if (!r.IsSuccess()) return r;
  try {
    ICUConverter utf8("UTF-8", action_, true);
    return utf8.FromUtf16(wide, out);
  } catch (const ICUResult& failure) {
    return CharacterSetResult(failure);
  }
}

CharacterSetResult ICUConverter::ConvertTo(const EncodedTextRange& in, ICUConverter& other,
                                           AutoUString<IANANamedTextEncoding>& out) {
  const TextRange bytes = in.Range();
  // Equal preferred names mean the bytes are already in the target set; they are copied and keep
  // the input's own label.
  if (name_ == other.name_) {
    out = AutoUString<IANANamedTextEncoding>(in.encoding, bytes);
    return CharacterSetResult();
  }
  CharacterSetResult r;
  if (isUtf8_) {
    // UTF-8 bytes whose label is not "UTF-8" under canonical comparison throw when any byte is
    // non-ASCII; pure ASCII passes.
    if (!(in.encoding == UTF8TextEncoding()) && CharsetHasNonAscii(bytes)) throw NamedNotIANAUTF8Encoding();
    r = other.FromUtf8(bytes, out);
  } else if (other.isUtf8_) {
    r = ToUtf8(in, out);
  } else {
    AutoUString<UTF16> wide;
    r = ToUtf16(bytes, wide);
    if (r.IsSuccess()) r = other.FromUtf16(wide, out);
  }
  // The target's label is set only on success; a failed result leaves whatever label out had
  // before.
  if (r.IsSuccess()) out.SetEncoding(IANANamedTextEncoding(StringRange(other.name_)));
  return r;
}

// ---- named conversions ----

CharacterSetResult ConvertNamedEncoding(const EncodedTextRange& in, TextRange targetName,
                                        AutoUString<IANANamedTextEncoding>& out) {
  try {
    // Both converters stop at the first character that cannot be converted.
    ICUConverter from(in.encoding.Name(), kInvalidCharacterStop, true);
    ICUConverter to(targetName, kInvalidCharacterStop, true);
    const IANANamedTextEncoding target(targetName);
    // Presets out as an empty text labelled with the target name.
    out = AutoUString<IANANamedTextEncoding>(target, TextRange());
    CharacterSetResult r = from.ConvertTo(in, to, out);
    if (r.IsSuccess() && to.IsUtf8()) {
      if (!(target == UTF8TextEncoding()) && CharsetHasNonAscii(out.Range_())) throw NamedNotIANAUTF8Encoding();
      // A UTF-8 result is validated as well, and that check's outcome replaces the conversion's
      // result.
      return ValidateUtf8(out.Range_());
    }
    return r;
  } catch (const CharacterSetResult& failure) {
    return failure;
  } catch (const ICUResult& failure) {
    return CharacterSetResult(failure);
  }
}

CharacterSetResult ConvertNamedEncoding(const EncodedTextRange& in, const IANANamedTextEncoding& target,
                                        AutoUString<IANANamedTextEncoding>& out) {
  return ConvertNamedEncoding(in, target.Name(), out);
}

CharacterSetResult ValidateUtf8(TextRange text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.begin());
  const int32_t length = CharsetCapacity(text.size());
  int32_t i = 0;
  // Empty text passes with no loop iterations.
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and sets c negative when the sequence is
    // ill-formed.
    U8_NEXT(s, i, length, c);
    // Only the ill-formed part is escaped: in "A\xC3(" the lead byte stops at '(' so i moves from
    // 1 to 2 and the carried bytes are "\xC3".
    if (c < 0) return CharacterSetResult(U_INVALID_CHAR_FOUND, std::string(), CharsetEscapeUnits(text.begin() + start, static_cast<std::size_t>(i - start)));
  }
  return CharacterSetResult();
}

// ---- code pages ----

std::uint32_t CodePageFromEncodingName(const IANANamedTextEncoding& encoding) {
  for (const CodePageRow& row : kCodePageRows)
    if (IANANamedTextEncoding(CStringRange(row.name)) == encoding) return row.codePage;
  throw WindowsPlatform::UnknownEncoding();
}

std::string EncodingNameFromCodePage(std::uint32_t codePage) {
  // Matches the number exactly and returns the table's own spelling, which may differ from the
  // name first looked up.
  for (const CodePageRow& row : kCodePageRows)
    if (row.codePage == codePage) return row.name;
  return std::string();
}
