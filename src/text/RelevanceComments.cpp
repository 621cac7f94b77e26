/*
 * Removes block comments from relevance text and splits action-script lines into literal text and
 * brace-delimited substitutions, whose expressions are rewritten through a processing chain.
 * RelevanceCommentStripper is a state machine that takes text piece by piece and forwards
 * everything outside comments to its target. ActionSubstitutionMaker scans each line for the
 * delimiter it currently seeks and reports substitution starts and ends to an
 * ActionSubstitutionReceiver. ActionRelevanceProcessor is such a receiver: it copies literal text
 * to its output and routes each expression through the flattener, the factory's chain, the line
 * maker and an appender that keeps the output open. Each object's Begin must run before Receive,
 * since it checks the target and resets the scan state.
 */
#include "text/RelevanceComments.h"

#include <cstring>

namespace {

// Returns the first occurrence of byte in [begin, end), or null when it is absent or the range is
// empty; the guard keeps a negative length from reaching memchr as a huge size.
const char* FindByte(const char* begin, const char* end, char byte) {
  if (begin >= end) return nullptr;
  return static_cast<const char*>(std::memchr(begin, byte, static_cast<std::size_t>(end - begin)));
}

// The stripper's bytes go into a caller's string.
std::string StripRelevanceCommentsOf(TextRange text) {
  std::string out;
  StdStringAppender collector(out);
  RelevanceCommentStripper stripper(collector);
  SendDataRange(stripper, text);
  return out;
}

}  // namespace

void RelevanceCommentStripper::PassOn(const char* begin, const char* end) {
  if (begin < end) target_->Receive(begin, end);
}

void RelevanceCommentStripper::Begin() {
  if (!target_) throw NoDataTarget();
  state_ = State::Code;
  inComment_ = false;
  target_->Begin();
}

void RelevanceCommentStripper::Receive(const char* begin, const char* end) {
  const char* cursor = begin;
  const char* pending = begin;  // start of the run scanned in code or string state, not yet passed on
  while (cursor < end) {
    switch (state_) {
      case State::Code:
        while (cursor < end) {
          const char c = *cursor;
          if (c == '"') {
            ++cursor;
            state_ = State::String;
            break;
          }
          // A "/" at the end of the piece may open a comment with the next piece's first byte.
          if (c == '/' && (cursor + 1 == end || cursor[1] == '*')) {
            // Code before the '/' goes out now, and the '/' is held back; if the next byte is not
            // '*', the Slash state must send it again.
            PassOn(pending, cursor);
            pending = ++cursor;
            state_ = State::Slash;
            break;
          }
          ++cursor;
        }
        break;
      case State::Slash:
        if (*cursor == '*') {
          ++cursor;
          inComment_ = true;
          state_ = State::Comment;
        } else {
          // Only reached at the start of a piece: within one piece a "/" not followed by "*" stays
          // in the pending run.
          target_->Receive("/", "/" + 1);
          state_ = State::Code;
        }
        break;
      case State::Comment:
        while (cursor < end && !(*cursor == '*' && (cursor + 1 == end || cursor[1] == '/'))) ++cursor;
        if (cursor < end) {
          ++cursor;
          state_ = State::Star;
        }
        break;
      case State::Star:
        if (*cursor == '/') {
          target_->Receive(" ", " " + 1);
          pending = ++cursor;
          inComment_ = false;
          state_ = State::Code;
        } else {
          state_ = State::Comment;
        }
        break;
      case State::String: {
        // Strings have no escapes, so the next quote closes the string; with none in this piece,
        // the rest of the piece is string text and the state carries over.
        const char* quote = FindByte(cursor, end, '"');
        if (quote) {
          cursor = quote + 1;
          state_ = State::Code;
        } else {
          cursor = end;
        }
        break;
      }
    }
  }
  // Flushes the trailing code or string text. Inside a comment the tail is dropped, and after a
  // trailing '/' pending equals end, so nothing is sent.
  if (!inComment_) PassOn(pending, end);
}

void RelevanceCommentStripper::End() {
  if (inComment_) throw UnterminatedRelevanceComment();
  // For a text ending in "a/", the '/' that Receive held back is plain text and goes out here,
  // before the target's End.
  if (state_ == State::Slash) {
    target_->Receive("/", "/" + 1);
    state_ = State::Code;
  }
  target_->End();
}

AutoUString<UTF8> StripRelevanceComments(TextRange text) {
  const std::string out = StripRelevanceCommentsOf(text);
  return AutoUString<UTF8>(StringRange(out));
}

std::string StripRelevanceCommentsToString(TextRange text) { return StripRelevanceCommentsOf(text); }

void ActionSubstitutionMaker::Begin(std::uint64_t offset) {
  if (!target_) throw NoDataTarget();
  pending_ = false;
  delimiter_ = '{';
  target_->Begin(offset);
}

void ActionSubstitutionMaker::Receive(const char* begin, const char* end) {
  const char* cursor = begin;
  while (cursor < end) {
    const char* run = cursor;
    if (pending_) {
      pending_ = false;
      if (*cursor == delimiter_) {
        ++cursor;  // a doubled delimiter: its second byte stays in the text
      } else if (delimiter_ == '{') {
        target_->BeginSubstitution();
        delimiter_ = '}';
      } else {
        target_->EndSubstitution();
        delimiter_ = '{';
      }
    }
    const char* found = FindByte(cursor, end, delimiter_);
    const char* stop = found ? found : end;
    // The delimiter itself is never sent; for a doubled pair, run starts at the second byte, so
    // "{{" arrives as one "{".
    if (run < stop) target_->Receive(run, stop);
    if (found) {
      pending_ = true;
      cursor = found + 1;
    } else {
      cursor = end;
    }
  }
}

// A delimiter that ends the line has no following byte: a final '{' opens an empty substitution
// and a final '}' closes the open one. Either way the next line starts in literal text, looking
// for '{'.
void ActionSubstitutionMaker::ResolvePending() {
  if (pending_) {
    if (delimiter_ == '}')
      target_->EndSubstitution();
    else
      target_->BeginSubstitution();
  }
  pending_ = false;
  delimiter_ = '{';
}

void ActionSubstitutionMaker::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  ResolvePending();
  target_->LineBreak(breakStart, breakEnd);
}

void ActionSubstitutionMaker::End(std::uint64_t offset) {
  ResolvePending();
  target_->End(offset);
}

// There is only one stripper, retargeted on each call, so an earlier head now feeds the newest
// target.
DataReceiver& ActionRelevanceCommentStripper::MakeChain(DataReceiver& target) {
  stripper_.SetTarget(target);
  return stripper_;
}

void LineAppender::Receive(const char* begin, const char* end) { target_->Receive(begin, end); }

void LineAppender::LineBreak(std::uint64_t, std::uint64_t) { target_->LineBreak(0, 0); }

void ActionRelevanceProcessor::Begin(std::uint64_t offset) {
  if (!output_ || !chainFactory_) throw NoDataTarget();
  current_ = output_;
  inSubstitution_ = false;
  output_->Begin(offset);
}

void ActionRelevanceProcessor::Receive(const char* begin, const char* end) {
  // The maker took one byte of each doubled delimiter; write it twice again so the script reads
  // back the same.
  const char escaped = inSubstitution_ ? '}' : '{';
  const char* cursor = begin;
  while (cursor < end) {
    const char* found = FindByte(cursor, end, escaped);
    if (!found) {
      current_->Receive(cursor, end);
      return;
    }
    // The escaped byte is sent twice: the maker turns "a{{b" into "a{b", and this writes "a{{b"
    // again.
    current_->Receive(cursor, found + 1);
    current_->Receive(found, found + 1);
    cursor = found + 1;
  }
}

void ActionRelevanceProcessor::BeginSubstitution() {
  output_->Receive("{", "{" + 1);
  // The appender ignores Begin and End, so ending the chain flushes the expression into the output
  // without ending the output itself.
  appender_.SetTarget(*output_);
  lineMaker_.SetTarget(&appender_);
  DataReceiver& head = chainFactory_->MakeChain(lineMaker_);
  current_ = &flattener_.Init(LiteralRange("\r\n"), head);
  current_->Begin(0);
  inSubstitution_ = true;
}

void ActionRelevanceProcessor::EndSubstitution() {
  if (!inSubstitution_) return output_->Receive("}", "}" + 1);
  LineReceiver* chain = current_;
  current_ = output_;
  inSubstitution_ = false;
  // The chain's End flushes what the chain still holds, so the expression is complete before the
  // closing brace is written.
  chain->End(0);
  output_->Receive("}", "}" + 1);
}

void ActionRelevanceProcessor::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (inSubstitution_) {
    // Unclosed on its line: the expression is flushed and no "}" is added.
    LineReceiver* chain = current_;
    current_ = output_;
    inSubstitution_ = false;
    chain->End(0);
  }
  output_->LineBreak(breakStart, breakEnd);
}

void ActionRelevanceProcessor::End(std::uint64_t offset) {
  if (inSubstitution_) {
    LineReceiver* chain = current_;
    current_ = output_;
    inSubstitution_ = false;
    chain->End(offset);
  }
  output_->End(offset);
}
