#pragma once

#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

struct UConverter;  // ICU's converter, opened and closed only in CharacterSets.cpp

// The name of a character set as given ("windows-1252", "Shift_JIS", "UTF-8"). Two names are one
// encoding when their canonical names (lower-cased, aliases of US-ASCII and Latin-1 resolved)
// are equal.
class IANANamedTextEncoding : public ConstData<48> {
 public:
  using Unit = char;

  IANANamedTextEncoding() = default;
  explicit IANANamedTextEncoding(TextRange name) { Assign(name); }
  template <std::size_t N>
  IANANamedTextEncoding(const char (&name)[N]) {
    Assign(TextRange(name, N - 1));
  }

  TextRange Name() const { return Range(); }
  std::string NameStr() const { return Range().Str(); }
  std::string CanonicalName() const;

  friend bool operator==(const IANANamedTextEncoding& a, const IANANamedTextEncoding& b);
  friend bool operator!=(const IANANamedTextEncoding& a, const IANANamedTextEncoding& b) { return !(a == b); }
};

// Bytes together with the character set they are written in.
struct EncodedTextRange {
  IANANamedTextEncoding encoding;
  const char* begin = nullptr;
  const char* end = nullptr;

  EncodedTextRange() = default;
  EncodedTextRange(const IANANamedTextEncoding& enc, TextRange r) : encoding(enc), begin(r.begin()), end(r.end()) {}
  TextRange Range() const { return TextRange(begin, end); }
};

// A byte text labelled with its named character set; moving it moves the label too.
template <>
class AutoUString<IANANamedTextEncoding> : public AutoUString<UTF8> {
 public:
  AutoUString() = default;
  AutoUString(const IANANamedTextEncoding& encoding, TextRange text)
      : AutoUString<UTF8>(text), encoding_(encoding) {}
  // A text of the given length whose content the caller fills.
  AutoUString(std::uint32_t length, std::uint32_t capacityHint) : AutoUString<UTF8>(length, capacityHint) {}
  AutoUString(const AutoUString& other) = default;
  AutoUString(AutoUString&& other) noexcept : AutoUString<UTF8>(std::move(other)), encoding_(other.encoding_) {}
  AutoUString& operator=(const AutoUString& other) = default;
  AutoUString& operator=(AutoUString&& other) noexcept {
    AutoUString<UTF8>::operator=(std::move(other));
    encoding_ = other.encoding_;
    return *this;
  }

  const IANANamedTextEncoding& Encoding() const { return encoding_; }
  void SetEncoding(const IANANamedTextEncoding& encoding) { encoding_ = encoding; }
  EncodedTextRange Encoded() const { return EncodedTextRange(encoding_, Range_()); }

 private:
  IANANamedTextEncoding encoding_;
};

// The process-wide encodings. The deployment and system encodings start as "US-ASCII" and are
// replaced once, by SetDeploymentTextEncoding, early in the program entry.
IANANamedTextEncoding DeploymentTextEncoding();
IANANamedTextEncoding SystemTextEncoding();
const IANANamedTextEncoding& UTF8TextEncoding();
struct UTF8Encoding {
  static IANANamedTextEncoding Make() { return IANANamedTextEncoding("UTF-8"); }
};

void SetDeploymentTextEncoding(TextRange name);
// The preferred name of ICU's default converter.
std::string SystemDefaultEncodingName();

// A failing ICU call. Code 0 or below is success.
class ICUResult : public DebuggableException {
 public:
  ICUResult() = default;
  ICUResult(std::int32_t code, std::string operation) : code_(code), operation_(std::move(operation)) {}
  ICUResult(const ICUResult& other) : DebuggableException(other), code_(other.code_), operation_(other.operation_) {}
  ICUResult& operator=(const ICUResult& other) {
    code_ = other.code_;
    operation_ = other.operation_;
    return *this;
  }
  ~ICUResult() override = default;

  const char* what() const noexcept override;
  TextRange Text() const override;
  virtual bool IsSuccess() const { return code_ <= 0; }
  virtual std::int64_t ErrorCode() const { return code_; }
  virtual std::string ErrorName() const;
  virtual std::string Description() const;

  std::int32_t IcuCode() const { return code_; }
  const std::string& Operation() const { return operation_; }

 protected:
  std::string IcuDescription() const;

 private:
  std::int32_t code_ = 0;
  std::string operation_;
  mutable std::string descriptionCache_;
};

// The outcome of a character-set conversion: returned by the converters, raised by callers that
// cannot go on after setting their own name as the context.
class CharacterSetResult : public ICUResult {
 public:
  CharacterSetResult() = default;
  CharacterSetResult(std::int32_t code, std::string operation, std::string invalidBytes = std::string())
      : ICUResult(code, std::move(operation)), invalidBytes_(std::move(invalidBytes)) {}
  explicit CharacterSetResult(const ICUResult& failure) : ICUResult(failure.IcuCode(), failure.Operation()) {}

  std::string Description() const override;
  void SetContext(const char* name) { context_ = name ? name : ""; }
  const std::string& Context() const { return context_; }
  const std::string& InvalidBytes() const { return invalidBytes_; }

 protected:
  std::string ContextPrefix() const;

 private:
  std::string context_;
  std::string invalidBytes_;
};

// A failing conversion between UTF-8, UTF-16 and the ANSI code page, with its Windows error code.
class WindowsCharacterSetResult : public CharacterSetResult {
 public:
  WindowsCharacterSetResult() = default;
  WindowsCharacterSetResult(std::uint32_t windowsCode, std::string operation)
      : CharacterSetResult(0, std::move(operation)), windowsCode_(windowsCode) {}

  bool IsSuccess() const override { return windowsCode_ == 0; }
  std::int64_t ErrorCode() const override { return windowsCode_; }
  std::string ErrorName() const override;
  std::string Description() const override;

 private:
  std::uint32_t windowsCode_ = 0;
};

// A UTF-8 encoding named other than "UTF-8" labelled non-ASCII text.
class NamedNotIANAUTF8Encoding : public DebuggableException {};

namespace WindowsPlatform {
class UnknownEncoding : public DebuggableException {};
}  // namespace WindowsPlatform

// Treatment of characters that cannot be converted.
enum : int { kInvalidCharacterStop = 0, kInvalidCharacterEscape = 1, kInvalidCharacterSubstitute = 2 };

// An open ICU converter with its treatment of characters that cannot be converted. Conversions
// never raise for bad input: they return a failed CharacterSetResult.
class ICUConverter {
 public:
  ICUConverter(const std::string& name, int action, bool stopOnIllegal);
  ICUConverter(TextRange name, int action, bool stopOnIllegal);
  ICUConverter(const char* name, int action, bool stopOnIllegal);
  ICUConverter(const ICUConverter&) = delete;
  ICUConverter& operator=(const ICUConverter&) = delete;
  ICUConverter(ICUConverter&& other) noexcept;
  ICUConverter& operator=(ICUConverter&& other) noexcept;
  ~ICUConverter();

  CharacterSetResult ToUtf16(TextRange in, AutoUString<UTF16>& out);
  CharacterSetResult FromUtf16(TextRange16 in, AutoUString<UTF8>& out);
  CharacterSetResult FromUtf8(TextRange in, AutoUString<UTF8>& out);
  CharacterSetResult FromUtf8Named(TextRange in, AutoUString<IANANamedTextEncoding>& out);
  CharacterSetResult ToUtf8(const EncodedTextRange& in, AutoUString<UTF8>& out);
  CharacterSetResult ConvertTo(const EncodedTextRange& in, ICUConverter& other,
                               AutoUString<IANANamedTextEncoding>& out);

  bool IsSingleByte() const;
  int MinCharSize() const;
  bool IsUtf8() const { return isUtf8_; }
  const std::string& Name() const { return name_; }
  int Action() const { return action_; }

 private:
  void Open(const char* name, int action, bool stopOnIllegal);
  void Close() noexcept;

  bool isUtf8_ = false;
  std::string name_;
  UConverter* converter_ = nullptr;
  int action_ = kInvalidCharacterStop;
};

CharacterSetResult ConvertNamedEncoding(const EncodedTextRange& in, TextRange targetName,
                                        AutoUString<IANANamedTextEncoding>& out);
CharacterSetResult ConvertNamedEncoding(const EncodedTextRange& in, const IANANamedTextEncoding& target,
                                        AutoUString<IANANamedTextEncoding>& out);

// Whether the text is well-formed UTF-8; a failure carries the bytes of the first bad sequence.
CharacterSetResult ValidateUtf8(TextRange text);

// The Windows code page of a named encoding; WindowsPlatform::UnknownEncoding when none matches.
std::uint32_t CodePageFromEncodingName(const IANANamedTextEncoding& encoding);
// The reverse lookup (first row with the number), empty when the table has no such code page.
std::string EncodingNameFromCodePage(std::uint32_t codePage);
