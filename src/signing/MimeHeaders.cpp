/*
 * Parses MIME header-field values that arrive as byte pieces through Begin, Receive and End calls,
 * with state kept across Receive calls so a token or encoded word may span pieces.
 * StructuredFieldMaker splits a structured value into specials, atoms, quoted strings, comments
 * and domain literals and passes each one to a StructuredFieldReceiver. ContentTypeReceiver is one
 * such receiver: it turns the type and subtype names into a code (type number times 4096 plus
 * subtype number) and fills fixed buffers with parameters, sending micalg to
 * HashAlgorithmReceiver. TextHeaderDecoder keeps bytes that may start an encoded word in a fixed
 * buffer until the word is confirmed or rejected, then sends the payload through a base64 line
 * decoder or QDecodingDataMaker to the receiver for the word's charset. Charset names are
 * lower-cased and mapped through an alias table before they are compared.
 */
#include "signing/MimeHeaders.h"

#include <cstring>
#include <exception>

#include "signing/Digests.h"
#include "text/TextOperations.h"

namespace {

constexpr AsciiCharSet MakeMimeSpecialsSet() {
  AsciiCharSet set;
  // '(' '"' and '[' are left out because the tokenizer treats them as openers of comments, quoted
  // strings and domain literals.
  for (unsigned char c : {')', ',', '.', ':', ';', '<', '>', '@', '\\', ']'}) set.Add(c);
  return set;
}

constexpr AsciiCharSet MakeMimeAtomSet() {
  AsciiCharSet set;
  // Bytes above 0x7F count as atom bytes. '/' and '=' stay in the set, so a field that splits on
  // them must pass them as field specials.
  set.AddRange(0x21, 0xFF);
  for (unsigned char c : {'(', ')', '<', '>', '@', ',', ';', ':', '\\', '"', '.', '[', ']'}) set.Remove(c);
  return set;
}

constexpr AsciiCharSet MakeContentTypeSpecials() {
  AsciiCharSet set;
  set.Add('/').Add('=');
  return set;
}
// Passed to the tokenizer by ContentTypeReceiver so that "text/plain" and "charset=x" split around
// '/' and '=', which AtomSet would otherwise keep inside an atom.
constexpr AsciiCharSet kContentTypeSpecials = MakeContentTypeSpecials();

struct MimeNameCode {
  const char* name;
  int code;
};

// These codes are indexes into kMimeSubtypeTables, so the order of both tables must agree.
constexpr MimeNameCode kMimeTypes[] = {{"text", 0},        {"image", 1},     {"audio", 2},  {"video", 3},
                                       {"application", 4}, {"multipart", 5}, {"message", 6}};

constexpr MimeNameCode kTextSubtypes[] = {{"plain", 0}, {"richtext", 1}, {"tab-separated-values", 2}, {"html", 3},
                                          {"enriched", 4}, {"rfc822-headers", 5}, {"rtf", 6}};
constexpr MimeNameCode kImageSubtypes[] = {{"jpeg", 0}, {"gif", 1},   {"g3fax", 2}, {"ief", 3},
                                           {"tiff", 4}, {"x-pict", 5}, {"x-bmp", 6}};
constexpr MimeNameCode kAudioSubtypes[] = {{"basic", 0}, {"x-aiff", 1}, {"x-wav", 2}, {"x-mpeg", 3}, {"x-midi", 4}};
// Rows that share a code are aliases: "x-mpeg" gives the same code as "mpeg".
constexpr MimeNameCode kVideoSubtypes[] = {{"mpeg", 0}, {"x-mpeg", 0}, {"quicktime", 1}, {"x-msvideo", 2}};
// Code 24 gives kApplicationPkcs7Signature: 4 * 4096 + 24 = 0x4018.
constexpr MimeNameCode kApplicationSubtypes[] = {
    {"octet-stream", 0},
    {"postscript", 1},
    {"oda", 2},
    {"atomicmail", 3},
    {"andrew-inset", 4},
    {"slate", 5},
    {"wita", 6},
    {"dec-dx", 7},
    {"dca-rft", 8},
    {"activemessage", 9},
    {"rtf", 10},
    {"applefile", 11},
    {"mac-binhex40", 12},
    {"x-hqx", 12},
    {"news-message-id", 13},
    {"news-transmission", 14},
    {"wordperfect5.1", 15},
    {"pdf", 16},
    {"x-pdf", 16},
    {"zip", 17},
    {"x-zip", 17},
    {"macwriteii", 18},
    {"msword", 19},
    {"remote-printing", 20},
    {"pgp-encrypted", 21},
    {"pgp-keys", 22},
    {"pgp-signature", 23},
    {"pkcs7-signature", 24},
    {"x-pkcs7-signature", 24},
    {"vnd.ms-excel", 25},
    {"x-excel", 25},
    {"x-applescript", 26},
    {"x-gzip", 27},
    {"x-stuffit", 28},
    {"x-macbinary", 29},
    {"x-compress", 30},
    {"x-compressed", 30},
    {"x-tar", 31},
    {"x-tovrel-windows-findfile", 32},
    {"x-tovrel-windows-shell", 33},
    {"x-tovrel-windows-edit", 34},
    {"x-tovrel-windows-registry", 35},
    {"x-tovrel-windows-script", 36},
    {"x-morvex-analysis-template", 37},
    {"x-morvex-itclient-action", 38},
    {"x-morvex-itclient-analysis", 39},
    {"x-morvex-itclient-property", 40},
    {"x-morvex-itclient-property-reference", 41},
    {"x-sh", 42},
    {"x-python", 43},
    {"x-tovrel-windows-powershell", 44},
    {"x-tovrel-module", 45},
    {"x-x509-user-cert", 46},
    {"x-morvex-qxastinstructions", 47},
};
constexpr MimeNameCode kMultipartSubtypes[] = {
    {"mixed", 0},        {"alternative", 1}, {"digest", 2},     {"parallel", 3},   {"appledouble", 4},
    {"byteranges", 5},   {"header-set", 6},  {"encrypted", 7},  {"form-data", 8},  {"related", 9},
    {"report", 10},      {"signed", 11},     {"voice-message", 12}, {"x-directory2", 13}};
constexpr MimeNameCode kMessageSubtypes[] = {{"rfc822", 0}, {"partial", 1},         {"external-body", 2},
                                             {"news", 3},   {"http", 4},            {"delivery-status", 5}};

struct MimeSubtypeTable {
  const MimeNameCode* rows;
  std::size_t count;
  int other;
};

template <std::size_t N>
constexpr MimeSubtypeTable MimeSubtypes(const MimeNameCode (&rows)[N], int other) {
  return {rows, N, other};
}

// Each second argument is one past the highest code in its table and becomes the subtype of any
// unlisted name, e.g. an unknown audio subtype gets 5.
const MimeSubtypeTable kMimeSubtypeTables[] = {
    MimeSubtypes(kTextSubtypes, 7),         MimeSubtypes(kImageSubtypes, 7),     MimeSubtypes(kAudioSubtypes, 5),
    MimeSubtypes(kVideoSubtypes, 3),        MimeSubtypes(kApplicationSubtypes, 48),
    MimeSubtypes(kMultipartSubtypes, 14),   MimeSubtypes(kMessageSubtypes, 6)};

// Scans from the first row and compares exact bytes, so callers must lower-case the name first;
// ContentTypeReceiver fills its token buffer lower-cased.
int FindMimeName(const MimeNameCode* rows, std::size_t count, TextRange name, int other) {
  for (std::size_t i = 0; i < count; ++i) {
    if (Equals(name, CStringRange(rows[i].name))) return rows[i].code;
  }
  return other;
}

bool IsMimeBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const AsciiCharSet SpecialsSet = MakeMimeSpecialsSet();
const AsciiCharSet AtomSet = MakeMimeAtomSet();

// Any name not in kMimeTypes gives 7, one past message.
int LookupMimeType(TextRange name) { return FindMimeName(kMimeTypes, std::size(kMimeTypes), name, 7); }

ContentTypeCode LookupMimeSubtype(int typeNumber, TextRange name) {
  int subtype = 0;
  // A type number outside the tables, such as 7 for an unknown type, gets subtype 0, so its code
  // is 7 * 4096 = 0x7000. "multipart/signed" gives 5 * 4096 + 11 = 0x500B.
  if (typeNumber >= 0 && typeNumber < static_cast<int>(std::size(kMimeSubtypeTables))) {
    const MimeSubtypeTable& table = kMimeSubtypeTables[typeNumber];
    subtype = FindMimeName(table.rows, table.count, name, table.other);
  }
  return typeNumber * 4096 + subtype;
}

// ---- StructuredFieldMaker

void StructuredFieldMaker::Begin() {
  // A target is required; Receive and End use it without checking.
  if (!target_) throw NoDataTarget();
  // With the null receiver in place, an EndToken call when no token is open does nothing.
  current_ = &NullDataReceiver();
  state_ = State::Between;
  escapePending_ = false;
  commentDepth_ = 0;
  target_->BeginField();
}

void StructuredFieldMaker::EndToken() {
  // State is reset before the old receiver's End runs, so the maker is already back in Between if
  // End throws.
  DataReceiver* current = current_;
  current_ = &NullDataReceiver();
  state_ = State::Between;
  current->End();
}

void StructuredFieldMaker::Receive(const char* begin, const char* end) {
  // Field specials end atoms and are reported like RFC 822 specials.
  const AsciiCharSet& fieldSpecials = target_->FieldSpecials();
  const char* p = begin;
  while (p < end) {
    switch (state_) {
      case State::Between: {
        const char c = *p;
        if (IsMimeBlank(c)) {
          ++p;
        } else if (SpecialsSet(c) || fieldSpecials(c)) {
          ++p;
          target_->Special(c);
        } else if (c == '"') {
          ++p;
          state_ = State::QuotedString;
          current_ = &target_->QuotedString();
          current_->Begin();
        } else if (c == '(') {
          ++p;
          state_ = State::Comment;
          commentDepth_ = 1;
          current_ = &target_->Comment();
          current_->Begin();
        } else if (c == '[') {
          ++p;
          state_ = State::DomainLiteral;
          current_ = &target_->DomainLiteral();
          current_->Begin();
        } else if (AtomSet(c)) {
          state_ = State::Atom;
          current_ = &target_->Atom();
          current_->Begin();
        } else {
          // Reached only for bytes below 0x21 other than space and tab, such as CR or LF.
          throw InvalidMIMEData();
        }
        break;
      }
      case State::Atom: {
        const char* q = p;
        while (q < end && AtomSet(*q) && !fieldSpecials(*q)) ++q;
        if (q > p) current_->Receive(p, q);
        p = q;
        // The byte that ended the atom is not consumed; the Between state handles it next.
        if (p < end) EndToken();
        break;
      }
      case State::QuotedString:
      case State::DomainLiteral:
      case State::Comment: {
        const char closer = state_ == State::QuotedString ? '"' : state_ == State::DomainLiteral ? ']' : ')';
        const char* run = p;
        while (p < end) {
          const char c = *p;
          // escapePending_ survives between Receive calls, so a backslash at the end of one piece
          // still escapes the first byte of the next.
          if (escapePending_) {
            escapePending_ = false;
            ++p;
            continue;
          }
          if (c == '\\') {
            // The backslash itself is dropped and the escaped byte starts the next run; "a\"b" is
            // delivered as "a" and then "\"b".
            if (p > run) current_->Receive(run, p);
            escapePending_ = true;
            run = ++p;  // the escaped byte starts the next run, taken literally
            continue;
          }
          // Nesting is counted only in comments, and escaped parentheses skip this test. For
          // "(a(b)c)" the depth goes 1, 2, 1, 0, so only the last ')' closes.
          if (state_ == State::Comment && c == '(') {
            ++commentDepth_;
          } else if (c == closer && (state_ != State::Comment || --commentDepth_ == 0)) {
            break;
          }
          ++p;
        }
        if (p > run) current_->Receive(run, p);
        // When p reached end, no closer was found in this piece and the token stays open for the
        // next one.
        if (p < end) {
          ++p;  // the closer
          EndToken();
        }
        break;
      }
    }
  }
}

void StructuredFieldMaker::End() {
  // A token still open (an unclosed quoted string) ends where the value ends.
  EndToken();
  // A backslash still pending at the end would otherwise escape the first byte of the next field.
  escapePending_ = false;
  target_->EndField();
}

// ---- ContentTypeReceiver

ContentTypeReceiver::ContentTypeReceiver()
    : StructuredFieldReceiver(&kContentTypeSpecials),
      token_(tokenStorage_, kTokenSize),
      boundary_(boundaryStorage_, kBoundarySize),
      type_(typeStorage_, kTypeSize),
      charset_(charsetStorage_, kCharsetSize),
      protocol_(protocolStorage_, kProtocolSize),
      micalg_(std::make_unique<DigestNidSet>()) {}

// Defined here, where DigestNidSet is complete, because destroying micalg_ through std::unique_ptr
// needs the complete type.
ContentTypeReceiver::~ContentTypeReceiver() = default;

// Clear leaves typeNumber_ and code_ alone, because BeginField and Reset set them in different
// ways.
void ContentTypeReceiver::Clear() {
  token_.Reset();
  boundary_.Reset();
  type_.Reset();
  charset_.Reset();
  protocol_.Reset();
  charsetSeen_ = false;
  *micalg_ = DigestNidSet();
  // ' ' means no special has been seen yet, so the next token is the type name.
  lastSpecial_ = ' ';
}

void ContentTypeReceiver::BeginField() {
  Clear();
  typeNumber_ = 0;
  code_ = 0;
}

void ContentTypeReceiver::Reset(ContentTypeCode code) {
  Clear();
  code_ = code;
  // For example Reset(0x500B) sets typeNumber_ to 0x500B / 4096 = 5.
  typeNumber_ = code / 4096;
}

// Each token is read by the special that came before it: none means the type, '/' the subtype, ';'
// a parameter name (kept in token_ for '='), '=' a value already sent elsewhere. Any other special
// throws.
void ContentTypeReceiver::FinishToken() {
  switch (lastSpecial_) {
    case ' ':
      typeNumber_ = LookupMimeType(token_.Written());
      break;
    case '/':
      // For "text/html", typeNumber_ 0 and subtype 3 give code 3.
      code_ = LookupMimeSubtype(typeNumber_, token_.Written());
      break;
    case ';':
    case '=':
      break;
    default:
      throw InvalidMIMEData();
  }
}

void ContentTypeReceiver::Special(char c) {
  // The token before c is finished with the meaning of the previous special, and only then is c
  // recorded.
  FinishToken();
  lastSpecial_ = c;
}

void ContentTypeReceiver::EndField() { FinishToken(); }

DataReceiver& ContentTypeReceiver::Fill(OutputRange& buffer, bool lowered) {
  filler_.SetTarget(&buffer);
  // Type, subtype, parameter names and charset are lower-cased; boundary, type and protocol values
  // keep their case.
  filler_.SetFilter(lowered ? static_cast<DataFilter*>(&SharedCaseLoweringFilter()) : &NullDataFilter::Instance());
  return filler_;
}

DataReceiver& ContentTypeReceiver::Atom() {
  switch (lastSpecial_) {
    case ' ':
    case '/':
    case ';':
      return Fill(token_, true);
    case '=':
      // After '=', token_ still holds the parameter name, so the atom is routed as that
      // parameter's value.
      return ParameterReceiver(token_.Written());
    default:
      throw InvalidMIMEData();
  }
}

DataReceiver& ContentTypeReceiver::ParameterReceiver(TextRange name) {
  // Matching is exact, which works because parameter names were filled lower-cased.
  if (Equals(name, LiteralRange("boundary"))) return Fill(boundary_, false);
  if (Equals(name, LiteralRange("type"))) return Fill(type_, false);
  if (Equals(name, LiteralRange("protocol"))) return Fill(protocol_, false);
  if (Equals(name, LiteralRange("charset"))) {
    charsetSeen_ = true;
    return Fill(charset_, true);
  }
  if (Equals(name, LiteralRange("micalg"))) {
    hashAlgorithms_.SetTarget(micalg_.get());
    return hashAlgorithms_;
  }
  // Values of unknown parameters are discarded.
  return NullDataReceiver();
}

TextRange ContentTypeReceiver::Charset() const {
  return charsetSeen_ ? charset_.Written() : LiteralRange("iso-8859-1");
}

// ---- HashAlgorithmReceiver

void HashAlgorithmReceiver::Begin() {
  if (!target_) throw NoDataTarget();
  // Begin empties the target set, so each micalg value replaces the previous one instead of adding
  // to it.
  nameLength_ = 0;
  *target_ = DigestNidSet();
}

void HashAlgorithmReceiver::AddName() {
  // Runs at each comma and at End, so an empty name from ",," or a trailing comma is still passed
  // to ParseMicalgName.
  target_->Insert(ParseMicalgName(TextRange(name_, name_ + nameLength_)));
  nameLength_ = 0;
}

void HashAlgorithmReceiver::Receive(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == ',') {
      AddName();
    } else if (c > 0x20) {
      // The byte after the 20th byte of a name throws before any write past name_.
      if (nameLength_ == kNameSize) throw DataOverflow();
      name_[nameLength_++] = static_cast<char>(AsciiLower(c));
    }
  }
}

void HashAlgorithmReceiver::End() { AddName(); }

// ---- QDecodingDataMaker

void QDecodingDataMaker::Begin() {
  if (!target_) throw NoDataTarget();
  escapeLength_ = 0;
  target_->Begin();
}

void QDecodingDataMaker::Receive(const char* begin, const char* end) {
  // Output is batched into 256-byte chunks, which are flushed when full and at the end of each
  // Receive call.
  char out[256];
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n == sizeof out) {
      target_->Receive(out, out + n);
      n = 0;
    }
    out[n++] = c;
  };
  for (const char* p = begin; p < end; ++p) {
    const char c = *p;
    // An escape split across Receive calls, such as "=4" then "1", carries over in escape_.
    if (escapeLength_) {
      if (HexDigitSet(c)) {
        escape_[escapeLength_++] = c;
        // "=41" gives 4 * 16 + 1 = 65.
        if (escapeLength_ == 3) {
          put(static_cast<char>(HexDigitValue(static_cast<unsigned char>(escape_[1])) * 16 +
                                HexDigitValue(static_cast<unsigned char>(escape_[2]))));
          escapeLength_ = 0;
        }
        continue;
      }
      // Held bytes of a malformed escape pass through unchanged and the current byte is then
      // handled normally: "=4G" gives "=4G", and "==41" gives "=" followed by byte 65.
      for (std::size_t i = 0; i < escapeLength_; ++i) put(escape_[i]);
      escapeLength_ = 0;
    }
    if (c == '=') {
      escape_[escapeLength_++] = c;
    } else {
      put(c == '_' ? ' ' : c);
    }
  }
  if (n) target_->Receive(out, out + n);
}

void QDecodingDataMaker::End() {
  // A partial escape at the end, such as a trailing "=", passes through unchanged.
  if (escapeLength_) target_->Receive(escape_, escape_ + escapeLength_);
  escapeLength_ = 0;
  target_->End();
}

// ---- TextHeaderDecoder

TextHeaderDecoder::TextHeaderDecoder() { base64Lines_.SetTarget(&base64_); }

void TextHeaderDecoder::Begin() {
  if (!target_) throw NoDataTarget();
  output_ = nullptr;
  plain_ = nullptr;
  state_ = State::Text;
  heldLength_ = 0;
  target_->Begin();
}

// The plain receiver opens only for non-empty text and stays open across runs until an encoded
// word starts or the value ends.
void TextHeaderDecoder::Plain(const char* begin, const char* end) {
  if (begin == end) return;
  if (!plain_) {
    plain_ = &target_->PlainText();
    plain_->Begin();
  }
  plain_->Receive(begin, end);
}

void TextHeaderDecoder::ClosePlain() {
  DataReceiver* plain = plain_;
  plain_ = nullptr;
  if (plain) plain->End();
}

void TextHeaderDecoder::ReleaseHeld() {
  const std::size_t n = heldLength_;
  // heldLength_ is cleared before Plain runs so that held_ can be refilled afterwards.
  heldLength_ = 0;
  Plain(held_, held_ + n);
}

void TextHeaderDecoder::Encoded(const char* begin, const char* end) {
  if (begin < end) output_->Receive(begin, end);
}

// The held bytes are "=?charset?X?": open the decoder of X for the charset, or give them back as
// plain text when the word is malformed or its charset is refused.
void TextHeaderDecoder::OpenWord() {
  // Plain text before the word is ended before charset text starts.
  ClosePlain();
  // held_ holds "=?charset?X?" and charsetEnd_ is the index of the second '?'. For "=?utf-8?Q?",
  // charsetEnd_ is 7 and heldLength_ is 10 = 7 + 3, so the letter is held_[8].
  const TextRange charset(held_ + 2, held_ + charsetEnd_);
  const bool oneLetter = heldLength_ == charsetEnd_ + 3;
  const char letter = oneLetter ? held_[charsetEnd_ + 1] : 0;
  try {
    if (letter == 'B' || letter == 'b') {
      base64_.SetTarget(target_->CharsetText(charset));
      // Base64 payload goes through base64Lines_, whose target base64_ was set in the constructor.
      output_ = &base64Lines_;
    } else if (letter == 'Q' || letter == 'q') {
      q_.SetTarget(&target_->CharsetText(charset));
      output_ = &q_;
    } else {
      throw UnknownTransferEncodingTag();
    }
    output_->Begin();
    heldLength_ = 0;
    state_ = State::EncodedText;
  } catch (const std::exception&) {
    output_ = nullptr;
    ReleaseHeld();
    state_ = State::Text;
  }
}

void TextHeaderDecoder::Receive(const char* begin, const char* end) {
  const char* run = begin;  // bytes of the piece not yet passed on, in the states that pass runs
  const char* p = begin;
  while (p < end) {
    const char c = *p;
    switch (state_) {
      case State::Text:
        if (c == '=') {
          Plain(run, p);
          Hold(c);
          // run moves past the held bytes so they are not passed on twice.
          run = ++p;
          state_ = State::AfterEquals;
        } else {
          ++p;
        }
        break;
      case State::AfterEquals:
        if (c == '?') {
          Hold(c);
          run = ++p;
          state_ = State::Charset;
        } else if (c == '=') {
          ReleaseHeld();
          Hold(c);
          run = ++p;
        } else {
          ReleaseHeld();
          // The current byte is not consumed; the Text state reads it again.
          run = p;
          state_ = State::Text;
        }
        break;
      case State::Charset:
        Hold(c);
        run = ++p;
        if (c == '?') {
          charsetEnd_ = heldLength_ - 1;
          state_ = State::Encoding;
        } else if (heldLength_ - 2 > kCharsetLimit) {
          ReleaseHeld();
          state_ = State::Text;
        }
        break;
      case State::Encoding:
        Hold(c);
        run = ++p;
        if (c == '?') {
          OpenWord();
        } else if (heldLength_ == kHeldSize) {
          ReleaseHeld();
          state_ = State::Text;
        }
        break;
      case State::EncodedText:
        // A '?' may begin "?=", so it is held until the next byte decides.
        if (c == '?') {
          Encoded(run, p);
          Hold(c);
          run = ++p;
          state_ = State::AfterQuestion;
        } else {
          ++p;
        }
        break;
      case State::AfterQuestion:
        if (c == '=') {
          // "?=" ends the word; the held '?' is dropped rather than decoded.
          heldLength_ = 0;
          DataReceiver* output = output_;
          output_ = nullptr;
          output->End();
          state_ = State::AfterWord;
          run = ++p;
        } else if (c == '?') {
          output_->Receive(held_, held_ + 1);
          run = ++p;
        } else {
          output_->Receive(held_, held_ + heldLength_);
          heldLength_ = 0;
          // The '?' turned out to be payload; the current byte is read again as encoded text.
          run = p;
          state_ = State::EncodedText;
        }
        break;
      case State::AfterWord:
        // Blanks after a word are held so that they can vanish if another word follows.
        if (c == ' ' || c == '\t') {
          // Blanks are released at 84 held bytes, which leaves room to hold a following '='.
          if (heldLength_ == kHeldSize - 1) {
            ReleaseHeld();
            state_ = State::Text;  // this blank and the rest are plain text
            run = p;
          } else {
            Hold(c);
            run = ++p;
          }
        } else if (c == '=') {
          Hold(c);
          run = ++p;
          state_ = State::AfterWordEquals;
        } else {
          ReleaseHeld();
          run = p;
          state_ = State::Text;
        }
        break;
      case State::AfterWordEquals:
        if (c == '?') {
          // Blanks between two encoded words vanish.
          heldLength_ = 0;
          Hold('=');
          Hold('?');
          run = ++p;
          state_ = State::Charset;
        } else {
          // The held '=' is dropped so that only the blanks go out as plain text; it is then held
          // again as a new candidate, and the current byte is read again in AfterEquals.
          heldLength_--;
          ReleaseHeld();
          Hold('=');
          run = p;
          state_ = State::AfterEquals;
        }
        break;
    }
  }
  // Only Text and EncodedText pass runs on at the end of a piece; every other state keeps its
  // bytes in held_.
  if (state_ == State::Text) Plain(run, end);
  if (state_ == State::EncodedText) Encoded(run, end);
}

void TextHeaderDecoder::End() {
  // In an unterminated word, a held '?' is payload; bytes held in other states go out as plain
  // text.
  if (state_ == State::AfterQuestion) {
    Encoded(held_, held_ + heldLength_);
    heldLength_ = 0;
  } else if (state_ != State::EncodedText) {
    ReleaseHeld();
  }
  DataReceiver* output = output_;
  output_ = nullptr;
  if (output) output->End();
  ClosePlain();
  target_->End();
}

// ---- Character-set names

namespace {

struct CharsetAlias {
  const char* alias;
  const char* canonical;
};

constexpr CharsetAlias kCharsetAliasTable[] = {
    {"ansi_x3.4-1968", "us-ascii"}, {"ansi_x3.4-1986", "us-ascii"},   {"ascii", "us-ascii"},
    {"cp367", "us-ascii"},          {"csascii", "us-ascii"},          {"ibm637", "us-ascii"},
    {"iso-ir-6", "us-ascii"},       {"iso646-us", "us-ascii"},        {"iso_646.irv:1991", "us-ascii"},
    {"us", "us-ascii"},             {"cp819", "iso-8859-1"},          {"csisolatin1", "iso-8859-1"},
    {"ibm819", "iso-8859-1"},       {"iso-ir-100", "iso-8859-1"},     {"iso_8859-1", "iso-8859-1"},
    {"iso_8859-1:1987", "iso-8859-1"}, {"l1", "iso-8859-1"},          {"latin1", "iso-8859-1"}};

}  // namespace

ConstData<48> CanonicalCharsetName(TextRange name) {
  char lowered[80];
  // Names longer than 80 bytes are cut to 80 before lower-casing.
  const std::size_t n = name.size() < sizeof lowered ? name.size() : sizeof lowered;
  for (std::size_t i = 0; i < n; ++i) lowered[i] = static_cast<char>(AsciiLower(static_cast<unsigned char>(name.begin()[i])));
  TextRange result(lowered, lowered + n);
  // Names that match no alias are returned lower-cased but otherwise unchanged.
  for (const CharsetAlias& row : kCharsetAliasTable) {
    if (Equals(result, CStringRange(row.alias))) {
      result = CStringRange(row.canonical);
      break;
    }
  }
  return ConstData<48>(result);
}

bool SameCharset(TextRange a, TextRange b) {
  // Both names are canonicalized first, so "Latin1" and "ISO-8859-1" both become "iso-8859-1" and
  // compare equal.
  return EqualsIgnoreCaseAscii(CanonicalCharsetName(a).Range(), CanonicalCharsetName(b).Range());
}
