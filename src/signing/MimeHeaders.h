#pragma once

// Readers of MIME header-field values: the structured-field tokenizer, the Content-Type reader with
// its content-type codes, the micalg list, strings, encoded words and character-set names.

#include <cstdint>
#include <memory>
#include <string>

#include "signing/MimeEvents.h"
#include "text/Codecs.h"
#include "text/ConstData.h"
#include "text/DataStreams.h"
#include "text/IntegerMaker.h"
#include "text/LineMaker.h"

// The RFC 822 specials that do not open a token: ) , . : ; < > @ \ ]
extern const AsciiCharSet SpecialsSet;
// 0x21 to 0xFF without ( ) < > @ , ; : \ " . [ ]
extern const AsciiCharSet AtomSet;

// Content-type codes that readers test for.
namespace ContentTypes {
constexpr ContentTypeCode kTextPlain = 0x0000;
constexpr ContentTypeCode kApplicationOctetStream = 0x4000;
constexpr ContentTypeCode kApplicationPkcs7Signature = 0x4018;
constexpr ContentTypeCode kMultipartMixed = 0x5000;
constexpr ContentTypeCode kMultipartDigest = 0x5002;
constexpr ContentTypeCode kMultipartRelated = 0x5009;
constexpr ContentTypeCode kMultipartSigned = 0x500B;
constexpr ContentTypeCode kMessageRfc822 = 0x6000;
constexpr int kMultipartType = 5;
}  // namespace ContentTypes

// The type number of a lower-cased type name: text 0 ... message 6, any other 7.
int LookupMimeType(TextRange name);
// The content-type code of a lower-cased subtype name under a type number.
ContentTypeCode LookupMimeSubtype(int typeNumber, TextRange name);

// Tokenizes a structured field value for a StructuredFieldReceiver: atoms, quoted strings, domain
// literals, comments and specials. A byte that cannot start a token raises InvalidMIMEData.
class StructuredFieldMaker : public DataReceiver {
 public:
  StructuredFieldMaker() = default;
  explicit StructuredFieldMaker(StructuredFieldReceiver& target) : target_(&target) {}
  void SetTarget(StructuredFieldReceiver* target) { target_ = target; }

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  enum class State : std::uint8_t { Between, Atom, QuotedString, DomainLiteral, Comment };
  void EndToken();

  StructuredFieldReceiver* target_ = nullptr;
  DataReceiver* current_ = &NullDataReceiver();
  bool escapePending_ = false;
  int commentDepth_ = 0;
  State state_ = State::Between;
};

class DigestNidSet;

// Reads the micalg list ("sha1, sha-256") into a set of digest NIDs; names it does not know add
// nothing, a name of more than 20 bytes raises DataOverflow.
class HashAlgorithmReceiver : public DataReceiver {
 public:
  static constexpr std::size_t kNameSize = 20;

  void SetTarget(DigestNidSet* target) { target_ = target; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  void AddName();

  char name_[kNameSize];
  std::size_t nameLength_ = 0;
  DigestNidSet* target_ = nullptr;
};

// Reads a Content-Type value into its code and the parameters readers use. Over-long values are cut
// to their buffers; results stay until the next BeginField or Reset.
class ContentTypeReceiver : public StructuredFieldReceiver {
 public:
  static constexpr std::size_t kTokenSize = 80;
  static constexpr std::size_t kBoundarySize = 80;
  static constexpr std::size_t kTypeSize = 80;
  static constexpr std::size_t kCharsetSize = 40;
  static constexpr std::size_t kProtocolSize = 80;

  ContentTypeReceiver();
  ~ContentTypeReceiver() override;

  void BeginField() override;
  void Special(char c) override;
  DataReceiver& Atom() override;
  void EndField() override;
  virtual DataReceiver& ParameterReceiver(TextRange name);

  // Presets the code a message has when it has no Content-Type field.
  void Reset(ContentTypeCode code);

  ContentTypeCode Code() const { return code_; }
  int TypeNumber() const { return typeNumber_; }
  TextRange Boundary() const { return boundary_.Written(); }
  TextRange Type() const { return type_.Written(); }
  TextRange Protocol() const { return protocol_.Written(); }
  // Lower-cased; "iso-8859-1" when the field had no charset parameter.
  TextRange Charset() const;
  const DigestNidSet& Micalg() const { return *micalg_; }

 private:
  void FinishToken();
  void Clear();
  DataReceiver& Fill(OutputRange& buffer, bool lowered);

  int typeNumber_ = 0;
  ContentTypeCode code_ = 0;
  char tokenStorage_[kTokenSize];
  char boundaryStorage_[kBoundarySize];
  char typeStorage_[kTypeSize];
  char charsetStorage_[kCharsetSize];
  char protocolStorage_[kProtocolSize];
  OutputRange token_;
  OutputRange boundary_;
  OutputRange type_;
  OutputRange charset_;
  OutputRange protocol_;
  bool charsetSeen_ = false;
  std::unique_ptr<DigestNidSet> micalg_;
  char lastSpecial_ = ' ';
  BufferFiller filler_;
  HashAlgorithmReceiver hashAlgorithms_;
};

// Collects what it receives into a caller's byte string: Begin empties it.
class StringReceiver : public DataReceiver {
 public:
  explicit StringReceiver(std::string& target) : target_(&target) {}
  void SetTarget(std::string* target) { target_ = target; }
  void Begin() override { target_->clear(); }
  void Receive(const char* begin, const char* end) override { target_->append(begin, end); }
  void End() override {}

 private:
  std::string* target_;
};

// Target of TextHeaderDecoder: plain text in the receiver's own character set, and the decoded bytes
// of each encoded word in the character set the word names.
class MulticharsetTextReceiver {
 public:
  virtual ~MulticharsetTextReceiver() = default;
  virtual void Begin() {}
  virtual DataReceiver& PlainText() = 0;
  virtual DataReceiver& CharsetText(TextRange charsetName) = 0;
  virtual void End() {}
};

// Decodes "Q" encoded words: "_" is a space and "=" with two hex digits is that byte; anything else,
// a malformed escape too, passes unchanged.
class QDecodingDataMaker : public DataReceiver {
 public:
  void SetTarget(DataReceiver* target) { target_ = target; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  DataReceiver* target_ = nullptr;
  char escape_[3];
  std::size_t escapeLength_ = 0;
};

// Decodes the encoded words of a text header value ("=?charset?B?...?=" and "=?charset?Q?...?=");
// text around them is plain, blanks between two encoded words vanish, malformed words stay plain.
class TextHeaderDecoder : public DataReceiver {
 public:
  OSTREL_EXCEPTION(UnknownTransferEncodingTag, DebuggableException);
  static constexpr std::size_t kHeldSize = 85;
  static constexpr std::size_t kCharsetLimit = 80;

  TextHeaderDecoder();
  void SetTarget(MulticharsetTextReceiver* target) { target_ = target; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  // AfterWordEquals: blanks after an encoded word, then "="; they vanish only when "?" follows.
  enum class State : std::uint8_t {
    Text,
    AfterEquals,
    Charset,
    Encoding,
    EncodedText,
    AfterQuestion,
    AfterWord,
    AfterWordEquals
  };
  void Plain(const char* begin, const char* end);
  void ReleaseHeld();
  void ClosePlain();
  void OpenWord();
  void Encoded(const char* begin, const char* end);
  void Hold(char c) { held_[heldLength_++] = c; }

  MulticharsetTextReceiver* target_ = nullptr;
  DataReceiver* output_ = nullptr;
  DataReceiver* plain_ = nullptr;
  State state_ = State::Text;
  char held_[kHeldSize];
  std::size_t heldLength_ = 0;
  std::size_t charsetEnd_ = 0;  // where the held charset name ends
  LineMaker base64Lines_;
  Base64DecodingDataMaker base64_;
  QDecodingDataMaker q_;
};

// The canonical lower-case name of a character set, aliases of US-ASCII and ISO-8859-1 mapped.
ConstData<48> CanonicalCharsetName(TextRange name);
bool SameCharset(TextRange a, TextRange b);
