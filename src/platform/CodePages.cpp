/*
 * These functions answer the Windows code-page conversion calls and locale queries on top of ICU.
 * Each conversion resolves its code page to a converter cached per thread. UTF-8, whether asked
 * for by number or reached through a converter of UTF-8 type, goes to the own Utf8/Utf16 routines
 * instead. Both directions keep the Windows convention: a null output or zero room only counts, a
 * short buffer fails with the insufficient-buffer code, and the strict flag turns invalid input
 * into the no-translation code. GetACP and GetLocaleInfoW map the process locale and locale ids to
 * Windows code page numbers.
 */
#include "platform/CodePages.h"

#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include <memory>
#include <string>
#include <string_view>

#include "text/CharacterSets.h"
#include "text/Utf8Utf16.h"

namespace {

// These are the numbers handed back in CodePageCall's error field.
constexpr std::uint32_t kCodePageInvalidParameter = 87;
constexpr std::uint32_t kCodePageInsufficientBuffer = 122;
constexpr std::uint32_t kCodePageNoUnicodeTranslation = 1113;
constexpr std::uint32_t kCodePageAsciiFallback = 20127;

struct CodePageConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

// One open converter per thread, reopened only when the code page's name changes: exception texts
// and system-call arguments convert often and mostly in the same code page.
struct CodePageThreadConverter {
  std::string name;
  std::unique_ptr<UConverter, CodePageConverterClose> converter;
  bool isUtf8 = false;
};

// Resolves the code page to a converter; null with isUtf8 set means the own UTF-8 code.
CodePageThreadConverter* CodePageConverterFor(std::uint32_t codePage, std::uint32_t& error) {
  // CP_ACP stands for the process locale's codeset, and any other number goes through the encoding
  // table; an empty name from either is refused as an invalid parameter.
  std::string name;
  if (codePage == WindowsPlatform::CP_ACP)
    name = WindowsPlatform::ProcessLocaleCodeset();
  else
    name = EncodingNameFromCodePage(codePage);
  if (name.empty()) {
    error = kCodePageInvalidParameter;
    return nullptr;
  }
  thread_local CodePageThreadConverter cached;
  // Only one converter is cached per thread, so alternating between two code pages reopens a
  // converter on every switch.
  if (cached.converter && cached.name == name) return &cached;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CodePageConverterClose> cnv(ucnv_open(name.c_str(), &err));
  if (U_FAILURE(err) || !cnv) {
    error = kCodePageInvalidParameter;
    return nullptr;
  }
  // This sets what is written, when converting from Unicode, for a character the code page lacks.
  static const UChar kQuestionMark[] = {u'?'};  // the Windows default character
  err = U_ZERO_ERROR;
  ucnv_setSubstString(cnv.get(), kQuestionMark, 1, &err);
  err = U_ZERO_ERROR;
  // The flag sends a converter of UTF-8 type to the own UTF-8 code instead of ICU.
  cached.isUtf8 = ucnv_getType(cnv.get()) == UCNV_UTF8;
  cached.converter = std::move(cnv);
  cached.name = name;
  return &cached;
}

WindowsPlatform::CodePageCall CodePageResult(std::size_t count, bool invalid, bool strict, std::size_t room,
                                             bool counting) {
  WindowsPlatform::CodePageCall r;
  // Strict invalid input wins over size: the no-translation code comes back even when only
  // counting.
  if (invalid && strict) {
    r.error = kCodePageNoUnicodeTranslation;
    return r;
  }
  if (!counting && count > room) {
    r.error = kCodePageInsufficientBuffer;
    return r;
  }
  r.count = count;
  return r;
}

}  // namespace

namespace WindowsPlatform {

// nl_langinfo reports the codeset of the locale set for LC_CTYPE, which is the C locale until
// setlocale is called; a null or empty answer falls back to the name of plain ASCII.
std::string ProcessLocaleCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && *codeset ? std::string(codeset) : std::string("ANSI_X3.4-1968");
}

CodePageCall MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, TextRange in, char16_t* out,
                                 std::size_t room) {
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const bool counting = !out || room == 0;
  CodePageThreadConverter* cnv = nullptr;
  if (codePage != CP_UTF8) {
    CodePageCall failed;
    cnv = CodePageConverterFor(codePage, failed.error);
    if (!cnv) return failed;
  }
  if (!cnv || cnv->isUtf8) {
    // Room for the worst case, with every input byte giving kMaxUtf16UnitsPerUtf8Byte units, lets
    // one pass convert directly. Otherwise a counting pass first checks the need against room, so
    // the second pass never writes past it.
    if (!counting && room >= in.size() * kMaxUtf16UnitsPerUtf8Byte) {
      const UnicodeConversionCount done = Utf8ToUtf16Units(in, out, strict);
      return CodePageResult(done.units, done.invalid, strict, room, false);
    }
    const UnicodeConversionCount need = Utf8ToUtf16Units(in, nullptr, strict);
    CodePageCall r = CodePageResult(need.units, need.invalid, strict, room, counting);
    if (r.error || counting) return r;
    Utf8ToUtf16Units(in, out, strict);
    return r;
  }
  UConverter* c = cnv->converter.get();
  UErrorCode err = U_ZERO_ERROR;
  // STOP makes the first invalid sequence fail the whole conversion, which becomes the
  // no-translation code below; SUBSTITUTE replaces it and goes on.
  ucnv_setToUCallBack(c, strict ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr,
                      nullptr, &err);
  // ICU takes int32_t lengths, so longer input is refused before the cast.
  if (in.size() > static_cast<std::size_t>(INT32_MAX)) return CodePageCall{0, kCodePageInvalidParameter};
  err = U_ZERO_ERROR;
  // Counting uses ICU's preflight form, a null buffer with capacity 0. ICU then gives the full
  // length with U_BUFFER_OVERFLOW_ERROR, which becomes the count here, while the same error with a
  // real buffer becomes the insufficient-buffer code.
  const int32_t capacity = counting ? 0 : static_cast<int32_t>(std::min<std::size_t>(room, INT32_MAX));
  const int32_t n = ucnv_toUChars(c, counting ? nullptr : reinterpret_cast<UChar*>(out), capacity, in.begin(),
                                  static_cast<int32_t>(in.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) return counting ? CodePageCall{static_cast<std::size_t>(n), 0}
                                                      : CodePageCall{0, kCodePageInsufficientBuffer};
  if (U_FAILURE(err)) return CodePageCall{0, kCodePageNoUnicodeTranslation};
  return CodePageCall{static_cast<std::size_t>(n), 0};
}

CodePageCall WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, TextRange16 in, char* out,
                                 std::size_t room) {
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  const bool counting = !out || room == 0;
  CodePageThreadConverter* cnv = nullptr;
  if (codePage != CP_UTF8) {
    CodePageCall failed;
    cnv = CodePageConverterFor(codePage, failed.error);
    if (!cnv) return failed;
  }
  if (!cnv || cnv->isUtf8) {
    // These are the same two paths as above with the directions swapped; kMaxUtf8BytesPerUtf16Unit
    // bounds the bytes per input unit.
    if (!counting && room >= in.size() * kMaxUtf8BytesPerUtf16Unit) {
      const UnicodeConversionCount done = Utf16ToUtf8Units(in, out, strict);
      return CodePageResult(done.units, done.invalid, strict, room, false);
    }
    const UnicodeConversionCount need = Utf16ToUtf8Units(in, nullptr, strict);
    CodePageCall r = CodePageResult(need.units, need.invalid, strict, room, counting);
    if (r.error || counting) return r;
    Utf16ToUtf8Units(in, out, strict);
    return r;
  }
  UConverter* c = cnv->converter.get();
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setFromUCallBack(c, strict ? UCNV_FROM_U_CALLBACK_STOP : UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr,
                        nullptr, &err);
  if (in.size() > static_cast<std::size_t>(INT32_MAX)) return CodePageCall{0, kCodePageInvalidParameter};
  err = U_ZERO_ERROR;
  const int32_t capacity = counting ? 0 : static_cast<int32_t>(std::min<std::size_t>(room, INT32_MAX));
  const int32_t n = ucnv_fromUChars(c, counting ? nullptr : out, capacity,
                                    reinterpret_cast<const UChar*>(in.begin()), static_cast<int32_t>(in.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) return counting ? CodePageCall{static_cast<std::size_t>(n), 0}
                                                      : CodePageCall{0, kCodePageInsufficientBuffer};
  if (U_FAILURE(err)) return CodePageCall{0, kCodePageNoUnicodeTranslation};
  return CodePageCall{static_cast<std::size_t>(n), 0};
}

}  // namespace WindowsPlatform

// The lookup tries the codeset name in the table, then ICU's IANA alias of it, then the ASCII
// fallback; a failed lookup raises DebuggableException, which moves on to the next step.
std::uint32_t GetACP() {
  const std::string codeset = WindowsPlatform::ProcessLocaleCodeset();
  try {
    return CodePageFromEncodingName(IANANamedTextEncoding(StringRange(codeset)));
  } catch (const DebuggableException&) {
  }
  // The locale may spell the codeset in a form the table lacks ("ISO-8859-15" is there, "EUC-JP"
  // is there as "euc-jp", but "eucJP" is not): ask ICU for the IANA name.
  UErrorCode err = U_ZERO_ERROR;
  const char* iana = ucnv_getStandardName(codeset.c_str(), "IANA", &err);
  if (U_SUCCESS(err) && iana) {
    try {
      return CodePageFromEncodingName(IANANamedTextEncoding(CStringRange(iana)));
    } catch (const DebuggableException&) {
    }
  }
  // A codeset without a Windows number is announced as plain ASCII, which every locale codeset
  // extends.
  return kCodePageAsciiFallback;
}

namespace {

// Languages by the Windows code page of their locales; a language written in Latin letters and
// listed nowhere uses 1252, one in another script listed nowhere has only Unicode (0).
struct LanguageCodePage {
  const char* language;
  const char* script;  // null: any script
  std::uint32_t codePage;
};
constexpr LanguageCodePage kLanguageCodePages[] = {
    {"cs", nullptr, 1250}, {"hu", nullptr, 1250}, {"pl", nullptr, 1250}, {"ro", nullptr, 1250},
    {"hr", nullptr, 1250}, {"sk", nullptr, 1250}, {"sl", nullptr, 1250}, {"sq", nullptr, 1250},
    {"bs", "Latn", 1250},  {"sr", "Latn", 1250},  {"hsb", nullptr, 1250}, {"dsb", nullptr, 1250},
    {"tk", nullptr, 1250}, {"ru", nullptr, 1251}, {"uk", nullptr, 1251}, {"be", nullptr, 1251},
    {"bg", nullptr, 1251}, {"mk", nullptr, 1251}, {"sr", "Cyrl", 1251},  {"bs", "Cyrl", 1251},
    {"kk", nullptr, 1251}, {"ky", nullptr, 1251}, {"tt", nullptr, 1251}, {"mn", "Cyrl", 1251},
    {"ba", nullptr, 1251}, {"sah", nullptr, 1251}, {"tg", nullptr, 1251}, {"az", "Cyrl", 1251},
    {"uz", "Cyrl", 1251},  {"el", nullptr, 1253}, {"tr", nullptr, 1254}, {"az", "Latn", 1254},
    {"uz", "Latn", 1254},  {"he", nullptr, 1255}, {"yi", nullptr, 1255}, {"ar", nullptr, 1256},
    {"fa", nullptr, 1256}, {"ur", nullptr, 1256}, {"ug", nullptr, 1256}, {"et", nullptr, 1257},
    {"lv", nullptr, 1257}, {"lt", nullptr, 1257}, {"vi", nullptr, 1258}, {"th", nullptr, 874},
    {"ja", nullptr, 932},  {"zh", "Hans", 936},   {"ko", nullptr, 949},  {"zh", "Hant", 950},
};

// The locale id becomes an ICU locale name, and likely subtags fill in its script (zh_TW becomes
// zh_Hant_TW, giving 950). The language and script then pick the entry. known is set once a
// language is found, even when the answer is 0.
std::uint32_t AnsiCodePageOfLocaleId(std::uint32_t lcid, bool& known) {
  known = false;
  char locale[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  // A capacity one less than the buffer leaves the zeroed last byte as a terminator even when ICU
  // fills the rest.
  const int32_t length = uloc_getLocaleForLCID(lcid, locale, sizeof locale - 1, &err);
  if (U_FAILURE(err) || length <= 0) return 0;
  char likely[ULOC_FULLNAME_CAPACITY] = {};
  err = U_ZERO_ERROR;
  uloc_addLikelySubtags(locale, likely, sizeof likely - 1, &err);
  if (U_FAILURE(err)) return 0;
  char language[ULOC_LANG_CAPACITY] = {};
  char script[ULOC_SCRIPT_CAPACITY] = {};
  err = U_ZERO_ERROR;
  uloc_getLanguage(likely, language, sizeof language - 1, &err);
  uloc_getScript(likely, script, sizeof script - 1, &err);
  if (U_FAILURE(err) || language[0] == '\0') return 0;
  known = true;
  const std::string_view lang(language);
  const std::string_view scr(script);
  // The first matching entry wins, and a null script matches every script of that language.
  for (const LanguageCodePage& entry : kLanguageCodePages) {
    if (lang == entry.language && (entry.script == nullptr || scr == entry.script)) return entry.codePage;
  }
  // For example, de becomes de_Latn_DE, which is listed nowhere, so it gets 1252; hi becomes
  // Devanagari, so it gets 0.
  return scr == "Latn" ? 1252 : 0;
}

}  // namespace

int GetLocaleInfoW(std::uint32_t lcid, std::uint32_t type, char16_t* out, int room) {
  // Only the default ANSI code page is answered; every other type returns 0, the Windows failure
  // value.
  if (type != LOCALE_IDEFAULTANSICODEPAGE) return 0;
  bool known = false;
  const std::uint32_t codePage = AnsiCodePageOfLocaleId(lcid, known);
  if (!known) return 0;
  const std::string text = std::to_string(codePage);
  // The count includes the terminator: 1252 gives "1252" and 5 units. A null output or zero room
  // returns that count, and too little room returns 0.
  const int needed = static_cast<int>(text.size()) + 1;
  if (out == nullptr || room == 0) return needed;
  if (room < needed) return 0;
  // The decimal digits are ASCII, so each widens unchanged to one UTF-16 unit.
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char16_t>(text[i]);
  out[text.size()] = u'\0';
  return needed;
}
