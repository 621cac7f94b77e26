/*
 * Turns line events into MessageReceiver events. MessageMaker sends each line to its HeaderMaker
 * until the first empty line, and afterwards to the line receiver returned by Body. HeaderMaker
 * splits header lines into lower-cased names and values, joins folded lines, and enforces the
 * field and byte bounds. Events must come in the order Begin, then Receive and LineBreak, then
 * End. InterruptibleReceiver checks for cancellation before forwarding each event, and two entry
 * points read a range or a file.
 */
#include "signing/MimeEvents.h"

#include "foundation/Cancellation.h"
#include "platform/FileAccess.h"

StructuredFieldReceiver::StructuredFieldReceiver(const AsciiCharSet* fieldSpecials) : fieldSpecials_(fieldSpecials) {
  static const AsciiCharSet none;
  // A null set is replaced by a static empty one, so FieldSpecials never dereferences null.
  if (!fieldSpecials_) fieldSpecials_ = &none;
}

const char* MessageHeaderTooLarge::what() const noexcept {
  return "The header of a message holds more than 65536 fields or 64 MiB, far beyond any real message; it is "
         "taken as damaged.";
}

TextRange MessageHeaderTooLarge::Text() const { return CStringRange(what()); }

void HeaderMaker::Begin(std::uint64_t offset) {
  nameLength_ = 0;
  firstOffset_ = offset;
  lineBytes_ = 0;
  fieldCount_ = 0;
  // Until a field's name is complete, value bytes go to the null receiver and are dropped.
  value_ = &NullDataReceiver();
  lastBreakStart_ = lineStart_ = offset;
  state_ = State::LineStart;
  fieldOpen_ = false;
}

void HeaderMaker::EndField() {
  DataReceiver* value = value_;
  // value_ is reset before End is forwarded, so End reaches a value receiver only once. A field
  // whose name was dropped never set fieldOpen_, so it gets no EndHeader.
  value_ = &NullDataReceiver();
  value->End();
  if (fieldOpen_) {
    fieldOpen_ = false;
    receiver_->EndHeader(lastBreakStart_);
  }
}

void HeaderMaker::Receive(const char* begin, const char* end) {
  // A line without a break must not grow a value beyond the bound either.
  lineBytes_ += static_cast<std::uint64_t>(end - begin);
  // With firstOffset_ 0, lineStart_ 67108800 and lineBytes_ 100, the total is 67108900, which is
  // above 67108864 (64 MiB), so the header is refused even before the line ends.
  if (lineStart_ - firstOffset_ + lineBytes_ > kMaxBytes) throw MessageHeaderTooLarge();
  const char* p = begin;
  while (p < end) {
    switch (state_) {
      case State::LineStart:
        if (*p == ' ' || *p == '\t') {
          // A folded line: one space stands for the line break and the blanks that begin the line.
          value_->Receive(" ", " " + 1);
          state_ = State::SkipBlanks;
        } else {
          EndField();
          // Every new line that is not a continuation counts as a field, including lines whose
          // names are later dropped for being too long.
          if (++fieldCount_ > kMaxFields) throw MessageHeaderTooLarge();
          nameLength_ = 0;
          state_ = State::Name;
        }
        break;
      case State::Name:
        while (p < end && *p != ':') {
          // Bytes beyond the buffer are skipped, not stored. A 48-byte name leaves nameLength_ at
          // 48, which fails the check below, so the field is dropped; a 47-byte name is kept.
          if (nameLength_ < kNameSize) name_[nameLength_++] = static_cast<char>(AsciiLower(static_cast<unsigned char>(*p)));
          ++p;
        }
        // The name continues in the next piece; state_ stays Name.
        if (p == end) return;
        ++p;  // the colon
        if (nameLength_ < kNameSize) {
          value_ = &receiver_->Header(lineStart_, TextRange(name_, name_ + nameLength_));
          fieldOpen_ = true;
          value_->Begin();
        }
        state_ = State::SkipBlanks;
        break;
      case State::SkipBlanks:
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        // If the piece ends inside the blanks, state_ stays SkipBlanks for the next piece.
        if (p < end) state_ = State::Value;
        break;
      case State::Value:
        // The rest of the piece, colons included, belongs to the value.
        value_->Receive(p, end);
        return;
    }
  }
}

void HeaderMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  // Offsets count every byte of the section, so the bytes so far are known at each line's end.
  if (breakEnd - firstOffset_ > kMaxBytes) throw MessageHeaderTooLarge();
  lineBytes_ = 0;
  lastBreakStart_ = breakStart;
  lineStart_ = breakEnd;
  state_ = State::LineStart;
}

void HeaderMaker::End(std::uint64_t offset) {
  DataReceiver* value = value_;
  value_ = &NullDataReceiver();
  value->End();
  if (fieldOpen_) {
    fieldOpen_ = false;
    // Ended by an empty line, the value ended where the line break before it began.
    receiver_->EndHeader(offset == lineStart_ ? lastBreakStart_ : offset);
  }
}

void MessageMaker::Begin(std::uint64_t offset) {
  // A MessageMaker built without a receiver throws here before sending any event.
  if (!receiver_) throw NoDataTarget();
  headers_.SetReceiver(receiver_);
  current_ = &headers_;
  atLineStart_ = true;
  inHeaders_ = true;
  receiver_->BeginMessage(offset);
  current_->Begin(offset);
}

void MessageMaker::Receive(const char* begin, const char* end) {
  if (begin == end) return;  // an empty piece must not make an empty line look like a full one
  current_->Receive(begin, end);
  atLineStart_ = false;
}

void MessageMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  // An empty line while in the header section ends the headers at its break start, and the body
  // begins after the break, so the empty line belongs to neither.
  if (atLineStart_ && inHeaders_) {
    current_->End(breakStart);
    inHeaders_ = false;
    current_ = &receiver_->Body(breakEnd);
    current_->Begin(breakEnd);
  } else {
    current_->LineBreak(breakStart, breakEnd);
  }
  atLineStart_ = true;
}

void MessageMaker::End(std::uint64_t offset) {
  current_->End(offset);
  // With no empty line, the message still gets a Body whose Begin and End both fall at the end
  // offset.
  if (inHeaders_) {
    inHeaders_ = false;
    current_ = &receiver_->Body(offset);
    current_->Begin(offset);
    current_->End(offset);
  }
  // current_ is reset to the headers, so the same maker can read the next message.
  current_ = &headers_;
  receiver_->EndMessage(offset);
}

void InterruptibleReceiver::Begin() {
  interruptor_->Check();
  target_->Begin();
}

void InterruptibleReceiver::Receive(const char* begin, const char* end) {
  interruptor_->Check();
  target_->Receive(begin, end);
}

void InterruptibleReceiver::End() {
  interruptor_->Check();
  // Cancellation is checked before End. Both pointers are cleared before the target's End is
  // called, so the receiver needs SetTarget and SetInterruptor again before reuse.
  DataReceiver* target = target_;
  target_ = nullptr;
  interruptor_ = nullptr;
  target->End();
}

void ReadMessageFromRange(TextRange message, MessageReceiver& receiver) {
  MessageMaker messages(receiver);
  // The LineMaker cuts the range into lines and line breaks for the MessageMaker.
  LineMaker lines(messages);
  SendDataRange(lines, message);
}

void ReadMessageFile(const FileLocation& location, MessageReceiver& receiver, std::uint64_t start) {
  MessageMaker maker(receiver);
  // The lines read from the file, beginning at start, go straight to the maker.
  ReadFileLinesInto(location, maker, start);
}
