// Throughput of the text conversions: the own UTF-8/UTF-16 code, ICU single-byte and multibyte
// converters, Base64 decoding, and the cost of one regular-expression match.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/Regex.h"
#include "text/Transcoders.h"

namespace {

// BenchText stops at the first append that reaches this size, so a text ends between 1 MiB and 1
// MiB plus 2 bytes.
constexpr std::size_t kBenchTextBytes = 1 << 20;

// Writes one to three bytes, so it handles only code points below 0x10000; every alphabet here
// lies there. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& s, char32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// About 1 MiB of text drawn from the alphabet, with ASCII words between the other characters.
std::string BenchText(const std::u32string& alphabet, unsigned asciiPercent) {
  // A fixed seed makes the text identical in every run, so results compare across runs.
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < kBenchTextBytes) {
    // Each step draws a number below 100: below asciiPercent it appends one ASCII letter, else one
    // alphabet character of two or three bytes, so the byte share of ASCII is lower than the
    // percent.
    if (rng() % 100 < asciiPercent)
      s += static_cast<char>('a' + rng() % 26);
    else
      AppendUtf8(s, alphabet[rng() % alphabet.size()]);
  }
  return s;
}

const std::string& MixedEuropean() {
  // 90 percent of characters ASCII; the rest two-byte letters and the three-byte euro sign.
  static const std::string text = BenchText(U"\u00e9\u00fc\u00df\u20ac\u00e0\u00f8", 90);
  return text;
}

const std::string& Japanese() {
  // 20 percent ASCII; every other character here takes three bytes in UTF-8.
  static const std::string text = BenchText(U"\u3042\u30a2\u65e5\u672c\u8a9e\u6f22\u5b57\u3000", 20);
  return text;
}

void BM_OwnUtf8ToUtf16(benchmark::State& state) {
  // Argument 0 picks the European text, 1 the Japanese.
  const std::string& text = state.range(0) ? Japanese() : MixedEuropean();
  for (auto _ : state) benchmark::DoNotOptimize(TranscodeU8ToU16(StringRange(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OwnUtf8ToUtf16)->Arg(0)->Arg(1);

void BM_OwnUtf16ToUtf8(benchmark::State& state) {
  const std::string& text = state.range(0) ? Japanese() : MixedEuropean();
  // Converted once before the loop, so only the UTF-16 to UTF-8 direction is timed; throughput
  // still counts the UTF-8 bytes.
  const AutoUString<UTF16> wide = TranscodeU8ToU16(StringRange(text));
  for (auto _ : state) benchmark::DoNotOptimize(TranscodeU16ToU8(wide.Range_()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OwnUtf16ToUtf8)->Arg(0)->Arg(1);

// Reference for the own code: ICU's UTF-8 converter over the same text, into a preallocated buffer.
void BM_IcuUtf8ToUtf16Reference(benchmark::State& state) {
  const std::string& text = state.range(0) ? Japanese() : MixedEuropean();
  ICUConverter utf8("UTF-8", kInvalidCharacterSubstitute, false);
  AutoUString<UTF16> wide;
  for (auto _ : state) {
    utf8.ToUtf16(StringRange(text), wide);
    benchmark::DoNotOptimize(wide.Start());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IcuUtf8ToUtf16Reference)->Arg(0)->Arg(1);

// UTF-8 to the named character set and back; MB/s counted on the UTF-8 side.
void IcuRoundTrip(benchmark::State& state, const char* name, const std::string& text) {
  // The argument is the invalid-character mode given to the converter.
  ICUConverter converter(name, static_cast<int>(state.range(0)), true);
  AutoUString<UTF8> encoded, decoded;
  // One conversion before timing: a failure skips the case instead of timing failing calls.
  if (!converter.FromUtf8(StringRange(text), encoded).IsSuccess()) state.SkipWithError("FromUtf8 failed");
  // The label tells ToUtf8 that the encoded bytes are in the same character set they were written
  // in.
  const IANANamedTextEncoding label(CStringRange(name));
  for (auto _ : state) {
    converter.FromUtf8(StringRange(text), encoded);
    converter.ToUtf8(EncodedTextRange(label, encoded.Range_()), decoded);
    benchmark::DoNotOptimize(decoded.Start());
  }
  // Times 2 because each pass converts the text in both directions.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

void BM_IcuSingleByteRoundTrip(benchmark::State& state) { IcuRoundTrip(state, "windows-1252", MixedEuropean()); }
// Each round trip runs once stopping at invalid characters and once substituting them.
BENCHMARK(BM_IcuSingleByteRoundTrip)->Arg(kInvalidCharacterStop)->Arg(kInvalidCharacterSubstitute);

void BM_IcuMultiByteRoundTrip(benchmark::State& state) { IcuRoundTrip(state, "Shift_JIS", Japanese()); }
BENCHMARK(BM_IcuMultiByteRoundTrip)->Arg(kInvalidCharacterStop)->Arg(kInvalidCharacterSubstitute);

void BM_Base64Decode(benchmark::State& state) {
  std::string bytes(kBenchTextBytes, '\0');
  std::mt19937 rng(7);
  // A fixed seed fills the buffer with bytes over the whole 0 to 255 range.
  for (char& c : bytes) c = static_cast<char>(rng());
  const std::string encoded = Base64EncodeRange(StringRange(bytes));
  for (auto _ : state) benchmark::DoNotOptimize(Base64DecodeRange(StringRange(encoded)));
  // Throughput counts the Base64 text, about 4/3 of the 1 MiB of raw bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_Base64Decode);

// One match of the proxy form check; the argument picks the deployment encoding.
void BM_RegexMatch(benchmark::State& state) {
  // The encoding is set before the pattern is built, so both building and matching run with it in
  // force.
  SetDeploymentTextEncoding(state.range(0) ? LiteralRange("windows-1252") : LiteralRange("UTF-8"));
  RegexPattern proxy(LiteralRange("^(.+:.+@)?[^:@]+(:\\d+)?$"));
  for (auto _ : state) benchmark::DoNotOptimize(proxy.RegexMatch(LiteralRange("user:secret@proxy.example:8080")));
  // Resets the encoding to US-ASCII, which any benchmark run after this one then sees.
  SetDeploymentTextEncoding(LiteralRange("US-ASCII"));
}
BENCHMARK(BM_RegexMatch)->Arg(0)->Arg(1);

}  // namespace
