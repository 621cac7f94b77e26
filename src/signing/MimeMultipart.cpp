/*
 * Reads MIME bodies that hold further messages. Every reader here is a push-style receiver: each
 * line arrives as zero or more Receive pieces followed by LineBreak, and a stream is framed by
 * Begin and End. MultipartSplitter and MultipartBoundaryMaker compare the start of each line with
 * a MultipartDelimiter. While they do, they hold both the matched bytes and the preceding line
 * break, and release them as content only once the line proves not to be a delimiter, so the break
 * before a delimiter never counts as content. MultipartMaker turns boundary events into one
 * receiver per part, and the splitter factories give back splitters in last-made, first-released
 * order. MessagePartMaker keeps a stack of saved content types and open splitters, one entry per
 * nesting level. SignatureSplitter and SignatureRemover route the parts of a signed body,
 * QuotedPrintableLineMaker decodes a part's lines, and the last functions handle cid URLs.
 */
#include "signing/MimeMultipart.h"

#include <cstring>
#include <new>

// ---- MultipartDelimiter

void MultipartDelimiter::Assign(TextRange boundary) {
  text_[0] = '-';
  text_[1] = '-';
  // The boundary is cut to 78 bytes so that "--" and it fit the 80-byte buffer; lines are then
  // compared with those first 78 bytes only.
  std::size_t n = boundary.size() < kSize - 2 ? boundary.size() : kSize - 2;
  if (n) std::memcpy(text_ + 2, boundary.begin(), n);
  delimiterLength_ = 2 + n;
  // The closing "--" is appended only as far as the buffer allows. Boundary "ab" gives "--ab--"
  // with lengths 4 and 6, while a 78-byte boundary leaves both lengths at 80, so each of its
  // delimiter lines counts as closing.
  closingLength_ = delimiterLength_;
  while (closingLength_ < kSize && closingLength_ < delimiterLength_ + 2) text_[closingLength_++] = '-';
}

// ---- MultipartSplitter

void MultipartSplitter::Reset(LineReceiver& partReceiver, TextRange boundary) {
  partReceiver_ = &partReceiver;
  delimiter_.Assign(boundary);
  // Until the first delimiter line, bytes go to the ignore receiver, so partReceiver_ never sees
  // the preamble.
  current_ = &IgnoreReceiverInstance();
}

void MultipartSplitter::Begin(std::uint64_t offset) {
  matching_ = true;
  // With no content break held and the break position set to offset, a delimiter on the very first
  // line is recognised without any line break before it.
  delimiterBreakPending_ = true;
  state_ = 0;
  cursor_ = 0;
  pendingBreakStart_ = pendingBreakEnd_ = offset;
  current_ = &IgnoreReceiverInstance();
}

// The line being matched turned out to be content: the break before it and the bytes held while
// matching go to the current receiver after all.
void MultipartSplitter::ContentLine() {
  matching_ = false;
  // delimiterBreakPending_ false means the previous line's break is still held. It goes out before
  // the held bytes so the stream keeps its order.
  if (!delimiterBreakPending_) current_->LineBreak(pendingBreakStart_, pendingBreakEnd_);
  delimiterBreakPending_ = true;  // passed on; nothing is owed any more
  // The cursor_ held bytes equal the delimiter's first bytes, so they are replayed from its text
  // rather than from input pieces that are already gone.
  if (cursor_) current_->Receive(delimiter_.Text(), delimiter_.Text() + cursor_);
  cursor_ = 0;
}

void MultipartSplitter::DelimiterLine(std::uint64_t lineEnd) {
  // A line that matched past the closing "--" is closing; one that matched only the delimiter
  // starts a part. With boundary "ab", "--ab--" reaches cursor 6 and is closing, while "--ab-x"
  // stops at 5 and starts a part, its trailing bytes ignored.
  const bool closing = cursor_ >= delimiter_.ClosingLength();
  // The current receiver ends where the held break began, so the break before the delimiter line
  // is not part content.
  current_->End(pendingBreakStart_);
  if (closing) {
    state_ = 2;
    current_ = &IgnoreReceiverInstance();
  } else {
    state_ = 1;
    current_ = partReceiver_;
    // The new part begins after the delimiter line's own break, so nothing on the delimiter line
    // reaches it.
    current_->Begin(lineEnd);
  }
  // The delimiter's break is used up. A delimiter on the next line therefore ends the new, empty
  // part at lineEnd, not earlier.
  pendingBreakStart_ = pendingBreakEnd_ = lineEnd;
  delimiterBreakPending_ = true;
}

void MultipartSplitter::Receive(const char* begin, const char* end) {
  const char* p = begin;
  if (p == end) return;
  if (matching_) {
    // cursor_ carries over between pieces, so a delimiter split across several Receive calls still
    // matches. While a whole piece matches, nothing is forwarded.
    p = delimiter_.Match(p, end, cursor_);
    if (p == end) return;
    if (cursor_ >= delimiter_.DelimiterLength()) {
      // A delimiter line with more bytes after the delimiter: they are ignored, and the delimiter
      // takes effect at the line break.
      matching_ = false;
      // The part ends before the held break right away and the rest of the line goes to the ignore
      // receiver. At the line break, DelimiterLine ends that ignore receiver and picks the next
      // receiver.
      current_->End(pendingBreakStart_);
      current_ = &IgnoreReceiverInstance();
      return;
    }
    ContentLine();
  }
  if (cursor_ >= delimiter_.DelimiterLength()) return;  // the rest of a delimiter line
  current_->Receive(p, end);
}

void MultipartSplitter::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (cursor_ >= delimiter_.DelimiterLength()) {
    // breakEnd is passed so that the next part begins after this line's break.
    DelimiterLine(breakEnd);
  } else {
    // A line that matched only a prefix of the delimiter ended undecided, for example an empty
    // line, or "--a" with boundary "ab". It is content, and its held bytes go out now.
    if (matching_) ContentLine();
    // This break is held, not passed: only the next line can tell whether it belongs to a
    // delimiter.
    pendingBreakStart_ = breakStart;
    pendingBreakEnd_ = breakEnd;
    delimiterBreakPending_ = false;
  }
  matching_ = state_ != 2;  // the epilogue is never searched
  cursor_ = 0;
}

void MultipartSplitter::End(std::uint64_t offset) {
  if (cursor_ >= delimiter_.DelimiterLength()) {
    // A delimiter line without a final break is handled like one with a break. A non-closing one
    // begins a part at offset, and the End below closes it at once, so the stream reports one
    // empty part.
    DelimiterLine(offset);
  } else if (matching_) {
    // An undecided last line, including the empty line after a final break, is content, so the
    // held break and bytes reach the part.
    ContentLine();
  }
  cursor_ = 0;
  matching_ = false;
  current_->End(offset);
}

// ---- MultipartBoundaryMaker

LineReceiver& MultipartBoundaryMaker::Init(TextRange boundary, MultipartBoundaryReceiver& output) {
  // The returned reference is this object, the receiver the caller feeds lines to.
  delimiter_.Assign(boundary);
  output_ = &output;
  return *this;
}

void MultipartBoundaryMaker::Begin(std::uint64_t offset) {
  // Init must run first; without an output the read fails before any event.
  if (!output_) throw NoDataTarget();
  cursor_ = 0;
  pendingBreakStart_ = pendingBreakEnd_ = offset;
  // All per-read state is cleared here, so one maker can read several bodies in turn.
  breakPending_ = lineDecided_ = closed_ = false;
  output_->Begin(offset);
}

// Called just before a content line's first byte or at its end, so a held break goes out once and
// stays in order with the bytes around it.
void MultipartBoundaryMaker::PassHeldBreak() {
  if (!breakPending_) return;
  breakPending_ = false;
  output_->LineBreak(pendingBreakStart_, pendingBreakEnd_);
}

void MultipartBoundaryMaker::Receive(const char* begin, const char* end) {
  if (begin == end) return;
  // lineDecided_ means the line was already judged. For content, its bytes pass; for a delimiter
  // with trailing bytes, the rest is dropped.
  if (lineDecided_) {
    if (cursor_ >= delimiter_.DelimiterLength()) return;  // the rest of a delimiter line
    PassHeldBreak();
    output_->Receive(begin, end);
    return;
  }
  const char* p = delimiter_.Match(begin, end, cursor_);
  // Every byte of the piece matched, so the line stays undecided and the matched bytes are kept
  // only as the count in cursor_.
  if (p == end) return;
  lineDecided_ = true;
  // The delimiter matched and more bytes follow on its line. They are dropped, and CheckLine
  // reports the boundary at the line end.
  if (cursor_ >= delimiter_.DelimiterLength()) return;
  PassHeldBreak();
  // A partial match turned out to be content, so the matched prefix is replayed from the delimiter
  // text before the rest.
  if (cursor_) output_->Receive(delimiter_.Text(), delimiter_.Text() + cursor_);
  output_->Receive(p, end);
}

void MultipartBoundaryMaker::CheckLine(std::uint64_t lineEnd) {
  // A boundary spans from where the held break started to lineEnd. Both the break before a
  // delimiter and the delimiter line with its own break therefore vanish from content.
  if (cursor_ >= delimiter_.DelimiterLength()) {
    // Trace with boundary "b" over "--b\r\nhello\r\n--b--" ending at 17. The first line gives
    // Boundary(0, 5) and "hello" passes at once. Its break (10, 12) is held, and End finds cursor
    // 5 equal to ClosingLength, giving ClosingBoundary(10, 17).
    if (cursor_ >= delimiter_.ClosingLength()) {
      closed_ = true;
      output_->ClosingBoundary(pendingBreakStart_, lineEnd);
    } else {
      output_->Boundary(pendingBreakStart_, lineEnd);
    }
    // The held break belonged to the delimiter, so it is dropped rather than passed.
    breakPending_ = false;
    return;
  }
  PassHeldBreak();
  // A line that ended while still matching, such as "-" with any boundary, never sent its bytes,
  // so they are replayed here.
  if (!lineDecided_ && cursor_) output_->Receive(delimiter_.Text(), delimiter_.Text() + cursor_);
  // This line's own break is now held, and LineBreak stores its position right after.
  breakPending_ = true;
}

void MultipartBoundaryMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  const bool delimiterLine = cursor_ >= delimiter_.DelimiterLength();
  CheckLine(breakEnd);
  // A delimiter's own break is no content break: a delimiter right after it ends an empty part
  // where that part began, not before it.
  pendingBreakStart_ = delimiterLine ? breakEnd : breakStart;
  pendingBreakEnd_ = breakEnd;
  lineDecided_ = closed_;  // after the closing delimiter every line is plain content
  cursor_ = 0;
}

void MultipartBoundaryMaker::End(std::uint64_t offset) {
  // CheckLine passes any break held from the previous line. The flag it sets for this last line is
  // never acted on, because no line follows.
  CheckLine(offset);
  cursor_ = 0;
  output_->End(offset);
}

// ---- MultipartMaker

LineReceiver& MultipartMaker::Init(TextRange boundary, MultipartReceiver& target) {
  target_ = &target;
  // The caller feeds the returned boundary maker, which reports back to this object; this object
  // then forwards content to the current part.
  return boundaries_.Init(boundary, *this);
}

void MultipartMaker::Begin(std::uint64_t offset) {
  inPart_ = false;
  target_->Begin(offset);
  // The preamble goes to the ignore receiver, framed by Begin and End like a part.
  current_ = &IgnoreReceiverInstance();
  current_->Begin(offset);
}

void MultipartMaker::Boundary(std::uint64_t breakStart, std::uint64_t lineEnd) {
  // Content before the delimiter, whether preamble or the previous part, ends where the break
  // before the delimiter started.
  current_->End(breakStart);
  // inPart_ tells whether target_ has a part open. In the preamble it has none, so EndPart is
  // skipped.
  if (inPart_) target_->EndPart(breakStart);
  // The target supplies a receiver for each part, which begins after the delimiter line.
  current_ = &target_->Part(lineEnd);
  current_->Begin(lineEnd);
  inPart_ = true;
}

void MultipartMaker::ClosingBoundary(std::uint64_t breakStart, std::uint64_t lineEnd) {
  current_->End(breakStart);
  if (inPart_) {
    inPart_ = false;
    target_->EndPart(breakStart);
  }
  // After the closing delimiter the epilogue is dropped, although the boundary maker still sends
  // it as content.
  current_ = &IgnoreReceiverInstance();
  current_->Begin(lineEnd);
}

void MultipartMaker::End(std::uint64_t offset) {
  current_->End(offset);
  current_ = &IgnoreReceiverInstance();
  // A body with no closing delimiter still ends its last part here, so each Part call gets one
  // EndPart.
  if (inPart_) {
    inPart_ = false;
    target_->EndPart(offset);
  }
  target_->End(offset);
}

// ---- Splitter factories

LineReceiver& RFC822SplitterFactory::MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver&) {
  // The content type is not used: the whole body becomes one nested message.
  return makers_.Make(receiver);
}

void RFC822SplitterFactory::ReleaseSplitter(LineReceiver& splitter) {
  MessageMaker* last = makers_.Last();
  // Only the most recently made splitter is released; any other is left in the pool, so releases
  // have to come in reverse order of making.
  if (last && static_cast<LineReceiver*>(last) == &splitter) makers_.ReleaseIfLast(last);
}

DigestSplitterFactory::~DigestSplitterFactory() {
  makers_.Clear();
  splitters_.Clear();
}

LineReceiver& DigestSplitterFactory::MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver& contentType) {
  MessageMaker& maker = makers_.Make(receiver);
  try {
    // The splitter feeds each part to the maker just taken. If making it throws, that maker is
    // returned so that makers and splitters stay paired.
    return splitters_.Make(maker, contentType.Boundary());
  } catch (...) {
    makers_.ReleaseIfLast(&maker);
    throw;
  }
}

void DigestSplitterFactory::ReleaseSplitter(LineReceiver& splitter) {
  MultipartSplitter* last = splitters_.Last();
  if (!last || static_cast<LineReceiver*>(last) != &splitter) return;
  splitters_.ReleaseIfLast(last);
  // Makers and splitters are made and released in pairs, so the last maker is the one paired with
  // this splitter.
  makers_.ReleaseIfLast(makers_.Last());
}

// ---- MessagePartMaker

MessagePartMaker::MessagePartMaker() {
  // Both stacks start in the object's own 8-element arrays. A null from Push is turned into
  // bad_alloc by BeginMessage and Body.
  openSplitters_.Init(sizeof(OpenSplitter), openStorage_, openStorage_ + std::size(openStorage_));
  savedTypes_.Init(sizeof(ContentTypeCode), savedStorage_, savedStorage_ + std::size(savedStorage_));
  // Content-Type values parsed by fieldMaker_ land in contentType_, which Body reads.
  fieldMaker_.SetTarget(&contentType_);
}

void MessagePartMaker::Reset() {
  while (openSplitters_.Count()) {
    // The record is copied before Pop. Splitters are released innermost first, matching the
    // factories' last-made rule.
    const OpenSplitter open = *static_cast<OpenSplitter*>(openSplitters_.Last());
    openSplitters_.Pop(1, nullptr);
    open.factory->ReleaseSplitter(*open.splitter);
  }
  savedTypes_.Pop(savedTypes_.Count(), nullptr);
  // Returns to the state of a fresh object, where the outermost message is read as message/rfc822.
  currentType_ = ContentTypes::kMessageRfc822;
  split_ = false;
}

void MessagePartMaker::BeginMessage(std::uint64_t offset) {
  // Each level of nesting adds frames to every event's call chain; a hostile message must not be
  // able to run the stack out.
  if (savedTypes_.Count() >= kMaxDepth) throw InvalidMIMEData();
  // The depth check lets 32 saved types in; a 33rd nested BeginMessage throws.
  void* slot = savedTypes_.Push();
  if (!slot) throw std::bad_alloc();
  *static_cast<ContentTypeCode*>(slot) = currentType_;
  currentType_ = client_->DefaultPartType(currentType_);
  contentType_.Reset(currentType_);
  client_->BeginMessage(offset);
}

DataReceiver& MessagePartMaker::Header(std::uint64_t lineStart, TextRange name) {
  DataReceiver& clientValue = client_->Header(lineStart, name);
  if (!Equals(name, LiteralRange("content-type"))) return clientValue;
  // Content-Type values go both to the parser and to the client, through one tee reused for every
  // such header.
  return tee_.SetReceivers(fieldMaker_, clientValue);
}

void MessagePartMaker::EndHeader(std::uint64_t offset) { client_->EndHeader(offset); }

LineReceiver& MessagePartMaker::Body(std::uint64_t bodyStart) {
  // Header reading is over, so the parsed type is final here.
  currentType_ = contentType_.Code();
  if (!client_->SplitsBody(bodyStart, currentType_)) {
    split_ = false;
    return client_->Body(bodyStart);
  }
  split_ = true;
  MessageSplitterFactory& factory = client_->SplitterFactory(currentType_);
  LineReceiver& splitter = factory.MakeSplitter(*this, contentType_);
  void* slot = openSplitters_.Push();
  if (!slot) {
    // If the record cannot be stored, the splitter is given back at once, which keeps the
    // factory's pools in order.
    factory.ReleaseSplitter(splitter);
    throw std::bad_alloc();
  }
  *static_cast<OpenSplitter*>(slot) = OpenSplitter{&factory, &splitter};
  return splitter;
}

void MessagePartMaker::EndMessage(std::uint64_t offset) {
  // split_ describes the message now ending. Body sets it for this message, and a child that ended
  // leaves it true.
  if (split_) {
    client_->EndSplitMessage(offset, currentType_);
    if (openSplitters_.Count()) {
      const OpenSplitter open = *static_cast<OpenSplitter*>(openSplitters_.Last());
      openSplitters_.Pop(1, nullptr);
      open.factory->ReleaseSplitter(*open.splitter);
    }
  } else {
    client_->EndMessage(offset);
    split_ = true;  // a leaf that ends always lies inside a split message
  }
  // Restores the enclosing message's type. The count check covers an EndMessage with no matching
  // BeginMessage.
  if (savedTypes_.Count()) {
    currentType_ = *static_cast<ContentTypeCode*>(savedTypes_.Last());
    savedTypes_.Pop(1, nullptr);
  }
}

// ---- SignatureSplitter and SignatureRemover

void SignatureSplitter::Begin(std::uint64_t offset) {
  // Once the first part has ended, every event goes to signatures_ unchanged, so it sees each
  // later part framed by its own Begin and End.
  if (!firstPart_) return signatures_->Begin(offset);
  firstStart_ = offset;
  signedPart_->Begin(offset);
  digests_->Begin();
}

void SignatureSplitter::Receive(const char* begin, const char* end) {
  if (!firstPart_) return signatures_->Receive(begin, end);
  signedPart_->Receive(begin, end);
  digests_->Receive(begin, end);
}

void SignatureSplitter::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (!firstPart_) return signatures_->LineBreak(breakStart, breakEnd);
  signedPart_->LineBreak(breakStart, breakEnd);
  // The signed part is digested in canonical form, whatever its line ends were.
  static const char kCanonicalBreak[] = "\r\n";
  digests_->Receive(kCanonicalBreak, kCanonicalBreak + 2);
}

void SignatureSplitter::End(std::uint64_t offset) {
  if (!firstPart_) return signatures_->End(offset);
  signedPart_->End(offset);
  digests_->End();
  // firstEnd_ records where the signed part ended. Flipping firstPart_ last sends every event
  // after this End to signatures_.
  firstEnd_ = offset;
  firstPart_ = false;
}

void SignatureRemover::Begin(std::uint64_t offset) {
  // Later parts are dropped whole, Begin and End included, so target_ sees a single framed part.
  if (!firstPart_) return;
  firstStart_ = offset;
  target_->Begin(offset);
}

void SignatureRemover::Receive(const char* begin, const char* end) {
  if (firstPart_) target_->Receive(begin, end);
}

void SignatureRemover::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (firstPart_) target_->LineBreak(breakStart, breakEnd);
}

void SignatureRemover::End(std::uint64_t offset) {
  if (!firstPart_) return;
  firstEnd_ = offset;
  firstPart_ = false;
  target_->End(offset);
}

// ---- Transfer decoders

namespace {
constexpr char kMimeCrLf[] = "\r\n";
bool IsQpBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

QuotedPrintableLineMaker::QuotedPrintableLineMaker() = default;

LineReceiver& QuotedPrintableLineMaker::SelectTransferDecoder(TextRange encodingName, DataReceiver& target) {
  // Names are compared as given, so other spellings fall through to the plain pass-through.
  if (Equals(encodingName, LiteralRange("base64"))) {
    base64_.SetTarget(target);
    return base64_;
  }
  // Any other encoding gets the flattener alone, which joins lines with CR LF into target. For
  // quoted-printable, this object sits in front of it.
  LineReceiver& lines = flattener_.Init(TextRange(kMimeCrLf, kMimeCrLf + 2), target);
  if (!Equals(encodingName, LiteralRange("quoted-printable"))) return lines;
  output_ = &lines;
  return *this;
}

void QuotedPrintableLineMaker::Begin(std::uint64_t offset) {
  // SelectTransferDecoder with quoted-printable must come first.
  if (!output_) throw NoDataTarget();
  escapeLength_ = 0;
  blankLength_ = 0;
  output_->Begin(offset);
}

void QuotedPrintableLineMaker::PassEscape() {
  if (escapeLength_) output_->Receive(escape_, escape_ + escapeLength_);
  escapeLength_ = 0;
}

// "=" and two hex digits become the byte they spell; every other byte passes unchanged.
void QuotedPrintableLineMaker::Decode(const char* begin, const char* end) {
  // Output is gathered 256 bytes at a time and flushed when full, so a long line costs several
  // Receive calls but no allocation.
  char out[256];
  std::size_t n = 0;
  for (const char* p = begin; p < end; ++p) {
    if (n == sizeof out) {
      output_->Receive(out, out + n);
      n = 0;
    }
    // Both digits must lie inside this range. "=41" becomes 4*16+1 = 65, while "=4" at the range
    // end or "=G1" pass unchanged. Receive keeps an escape cut at a piece end from reaching here.
    if (*p == '=' && end - p >= 3 && HexDigitSet(p[1]) && HexDigitSet(p[2])) {
      out[n++] = static_cast<char>(HexDigitValue(static_cast<unsigned char>(p[1])) * 16 +
                                   HexDigitValue(static_cast<unsigned char>(p[2])));
      p += 2;
    } else {
      out[n++] = *p;
    }
  }
  if (n) output_->Receive(out, out + n);
}

void QuotedPrintableLineMaker::Receive(const char* begin, const char* end) {
  const char* text = begin;
  const char* trailing = end;
  while (trailing > text && IsQpBlank(trailing[-1])) --trailing;
  if (trailing > text) {
    if (escapeLength_) {
      // An escape cut by the end of the last piece is completed from this one, unless blanks came
      // between: then it was no escape.
      if (blankLength_ == 0) {
        while (escapeLength_ < 3 && text < trailing && HexDigitSet(*text)) escape_[escapeLength_++] = *text++;
        // For example, piece "a=" holds "=", then "41b" completes it to "=41", which decodes to
        // 65, and "b" follows.
        if (escapeLength_ == 3) {
          Decode(escape_, escape_ + 3);
          escapeLength_ = 0;
        } else if (text < trailing) {
          // A non-hex byte came before the escape was complete, so the held bytes were plain text
          // and go out raw. If this piece was all hex digits and still too short, the escape stays
          // held.
          PassEscape();
        }
      } else {
        PassEscape();
      }
    }
    // Text follows the held blanks, so they were inner blanks and go out before it.
    if (blankLength_) {
      output_->Receive(blanks_, blanks_ + blankLength_);
      blankLength_ = 0;
    }
    const char* decodeEnd = trailing;
    // A piece ending in "=", or in "=" and one hex digit, may hold an escape cut short, so that
    // tail is held for the next piece.
    if (decodeEnd - text >= 1 && decodeEnd[-1] == '=') {
      decodeEnd -= 1;
    } else if (decodeEnd - text >= 2 && decodeEnd[-2] == '=' && HexDigitSet(decodeEnd[-1])) {
      decodeEnd -= 2;
    }
    if (decodeEnd < trailing && !escapeLength_) {
      escapeLength_ = static_cast<std::size_t>(trailing - decodeEnd);
      std::memcpy(escape_, decodeEnd, escapeLength_);
    } else {
      decodeEnd = trailing;
    }
    Decode(text, decodeEnd);
  }
  // A piece of blanks only adds to the held blanks, which only a later text piece on the same line
  // releases.
  for (const char* p = trailing; p < end && blankLength_ < kBlankSize; ++p) blanks_[blankLength_++] = *p;
}

void QuotedPrintableLineMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  // The line's trailing blanks are dropped, and a held "=" or "=X" goes out raw, so an "=" at a
  // line end stays and lines are never joined.
  blankLength_ = 0;
  PassEscape();
  output_->LineBreak(breakStart, breakEnd);
}

void QuotedPrintableLineMaker::End(std::uint64_t offset) {
  // An escape held at the end of the body goes out as raw text, while held blanks are dropped like
  // trailing ones.
  PassEscape();
  blankLength_ = 0;
  output_->End(offset);
}

// ---- "cid" URLs

bool IsCidURL(TextRange url) {
  for (const char* p = url.begin(); p < url.end(); ++p) {
    // The scheme is what precedes the first ':' that comes before any '/', '?' or '#'. So "CID:a"
    // counts, "a/cid:x" does not, and a URL without ':' never does.
    if (*p == ':') return EqualsIgnoreCaseAscii(TextRange(url.begin(), p), LiteralRange("cid"));
    if (*p == '/' || *p == '?' || *p == '#') return false;
  }
  return false;
}

void URLDecodeInto(TextRange range, OutputRange& buffer) {
  URLDecoder decoder;
  decoder.Filter(range, buffer);
  if (range.empty()) decoder.Finish(buffer);
}

void CidURLContentID(TextRange url, OutputRange& buffer) {
  if (!IsCidURL(url)) return;
  // IsCidURL proved that the first four bytes are "cid:" in some letter case, so Sub(4) starts at
  // the content ID.
  URLDecodeInto(url.Sub(4), buffer);
}

AutoUString<UTF8> URLDecodeText(TextRange range) { return UrlDecodeToUString(range); }
