#pragma once

#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"
#include "text/TextRange.h"
#include "text/Transcoders.h"

// The text ended inside a "/* ... */" comment.
class UnterminatedRelevanceComment : public DebuggableException {};

// Removes block comments ("/*" to the next "*/", not nested) from relevance text and passes the
// rest on, a single space in place of each comment. Double-quoted string literals are copied
// as they stand (they have no escapes), comment markers inside them included; "//" is plain text.
// Works piece by piece: the only thing held between pieces is a "/" that may open a comment.
class RelevanceCommentStripper : public DataReceiver {
 public:
  RelevanceCommentStripper() = default;
  explicit RelevanceCommentStripper(DataReceiver& target) : target_(&target) {}
  void SetTarget(DataReceiver& target) { target_ = &target; }

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  // Raises UnterminatedRelevanceComment when a comment is still open; what was passed on stays.
  void End() override;

 private:
  enum class State : std::uint8_t { Code, Slash, Comment, Star, String };

  void PassOn(const char* begin, const char* end);

  State state_ = State::Code;
  bool inComment_ = false;
  DataReceiver* target_ = nullptr;
};

// The text without its comments.
AutoUString<UTF8> StripRelevanceComments(TextRange text);
std::string StripRelevanceCommentsToString(TextRange text);

// Receives a script split into literal text and relevance substitutions ("{expression}").
class ActionSubstitutionReceiver : public LineReceiver {
 public:
  virtual void BeginSubstitution() = 0;
  virtual void EndSubstitution() = 0;
};

// Splits script lines into literal text and substitutions. A doubled delimiter stands for itself
// ("{{" in literal text, "}}" inside a substitution) and reaches the target as one byte; a "}" in
// literal text and a "{" inside a substitution are plain text. Substitutions never span lines:
// one still open at a line break is left for the receiver to close.
class ActionSubstitutionMaker : public LineReceiver {
 public:
  void SetTarget(ActionSubstitutionReceiver& target) { target_ = &target; }

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  void ResolvePending();

  bool pending_ = false;  // the last byte scanned was the delimiter sought
  char delimiter_ = '{';
  ActionSubstitutionReceiver* target_ = nullptr;
};

inline void SetTarget(ActionSubstitutionMaker& maker, ActionSubstitutionReceiver& receiver) {
  maker.SetTarget(receiver);
}

// A factory of the chain that each substitution's expression runs through.
class RelevanceProcessingChain {
 public:
  virtual ~RelevanceProcessingChain() = default;
  // The head of a chain whose end is target; valid until the next call.
  virtual DataReceiver& MakeChain(DataReceiver& target) = 0;
};

// The chain of the action writer: the comment stripper alone.
class ActionRelevanceCommentStripper : public RelevanceProcessingChain {
 public:
  DataReceiver& MakeChain(DataReceiver& target) override;

 private:
  RelevanceCommentStripper stripper_;
};

// Passes line text and breaks to a target that stays open: Begin and End do nothing, so several
// runs can be appended to one output.
class LineAppender : public LineReceiver {
 public:
  void SetTarget(LineReceiver& target) { target_ = &target; }

  void Begin(std::uint64_t) override {}
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t) override {}

 private:
  LineReceiver* target_ = nullptr;
};

// Writes a split script back out, each substitution's expression passed through the chain and
// every brace of the input restored: literal "{{" and "}}" come out doubled again, and an unclosed
// "{" stays as it was.
class ActionRelevanceProcessor : public ActionSubstitutionReceiver {
 public:
  void Init(RelevanceProcessingChain& chainFactory, LineReceiver& output) {
    chainFactory_ = &chainFactory;
    output_ = &output;
  }

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;
  void BeginSubstitution() override;
  void EndSubstitution() override;

 private:
  RelevanceProcessingChain* chainFactory_ = nullptr;
  LineAppender appender_;
  LineFlattener flattener_;
  LineMaker lineMaker_;
  LineReceiver* output_ = nullptr;
  bool inSubstitution_ = false;
  LineReceiver* current_ = nullptr;
};
