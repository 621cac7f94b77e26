#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/SegmentedStack.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

struct NativeActionCommand;

// Base of the action-script errors: a message and the ordinal of the command line it concerns.
class ActionSyntaxError : public DebuggableException {
 public:
  explicit ActionSyntaxError(std::uint16_t commandCount);
  ActionSyntaxError(std::uint16_t commandCount, TextRange message);

  const char* what() const noexcept override;
  TextRange Text() const override { return StringRange(message_); }
  std::uint16_t CommandCount() const { return commandCount_; }

 private:
  std::uint16_t commandCount_ = 0;
  std::string message_;
};

// Members of the family differ only in class and message.
#define OSTREL_ACTION_SYNTAX_ERROR(Name)    \
  class Name : public ActionSyntaxError {   \
   public:                                  \
    explicit Name(std::uint16_t commandCount); \
  }

OSTREL_ACTION_SYNTAX_ERROR(UnknownCommand);
OSTREL_ACTION_SYNTAX_ERROR(RelevanceSubstitutionSyntaxError);
OSTREL_ACTION_SYNTAX_ERROR(RelevanceSubstitutionNotAllowed);
OSTREL_ACTION_SYNTAX_ERROR(ElseifWithoutIf);
OSTREL_ACTION_SYNTAX_ERROR(ElseifAfterElse);
OSTREL_ACTION_SYNTAX_ERROR(ElseWithoutIf);
OSTREL_ACTION_SYNTAX_ERROR(ElseAfterElse);
OSTREL_ACTION_SYNTAX_ERROR(EndifWithoutIf);
OSTREL_ACTION_SYNTAX_ERROR(InvalidInsidePrefetchBlock);
OSTREL_ACTION_SYNTAX_ERROR(InvalidOutsidePrefetchBlock);
OSTREL_ACTION_SYNTAX_ERROR(InvalidPrefetchBlockLocation);
OSTREL_ACTION_SYNTAX_ERROR(MultiplePrefetchBlocks);
OSTREL_ACTION_SYNTAX_ERROR(MissingBeginPrefetchBlock);
OSTREL_ACTION_SYNTAX_ERROR(MissingCreateFileDelimiter);
OSTREL_ACTION_SYNTAX_ERROR(MissingCreateFileEndDelimiter);
OSTREL_ACTION_SYNTAX_ERROR(MissingOverrideDelimiter);
OSTREL_ACTION_SYNTAX_ERROR(MissingOverrideCommandTerminator);
OSTREL_ACTION_SYNTAX_ERROR(UnknownOverrideCommand);
OSTREL_ACTION_SYNTAX_ERROR(ActionSyntaxIllegalFileNameError);
// Download commands.
OSTREL_ACTION_SYNTAX_ERROR(PrefetchCommandSyntaxError);
OSTREL_ACTION_SYNTAX_ERROR(DownloadNameError);
OSTREL_ACTION_SYNTAX_ERROR(DownloadAttributesConflictError);
OSTREL_ACTION_SYNTAX_ERROR(HashArgumentInvalid);
OSTREL_ACTION_SYNTAX_ERROR(HashArgumentMissing);
OSTREL_ACTION_SYNTAX_ERROR(HashArgumentNotAllowed);
OSTREL_ACTION_SYNTAX_ERROR(SizeArgumentMissing);
OSTREL_ACTION_SYNTAX_ERROR(URLArgumentMissing);
OSTREL_ACTION_SYNTAX_ERROR(ArgumentUnrecognized);

#undef OSTREL_ACTION_SYNTAX_ERROR

// Splits argument text into tokens. Plain tokens end at white space; a double quote starts a quoted
// token whose quotes are dropped. In the escaping mode (body delimiters) quotes stay in the token,
// white space inside them does not end it, and a backslash-escaped quote does not close them.
class ActionArgumentTokenizer {
 public:
  ActionArgumentTokenizer() = default;
  explicit ActionArgumentTokenizer(TextRange text) : position_(text.begin()), end_(text.end()) {}

  // Empty at the end of the text.
  TextRange NextToken(bool escaping = false);
  bool AtEnd();

 private:
  const char* position_ = nullptr;
  const char* end_ = nullptr;
};

// Whether `line` starts with `word`, ignoring ASCII case, followed by a tab, line feed, carriage
// return or space.
bool StartsWithWord(TextRange line, TextRange word);

// Reads action scripts line by line: identifies each command, checks where it may stand, tracks
// conditional blocks and the prefetch block, and skips multi-line bodies. It runs nothing.
class ActionShellParser {
 public:
  ActionShellParser();
  ActionShellParser(const ActionShellParser&) = delete;
  ActionShellParser& operator=(const ActionShellParser&) = delete;
  virtual ~ActionShellParser();

  // The command row whose text begins the line, or null.
  virtual const NativeActionCommand* FindCommand(TextRange line);
  virtual bool EvaluateCondition(TextRange condition);
  // Clears the per-parse state; the minimum version and the shutdown, restart and lock flags stay.
  virtual void Reset();

  // Reads the next command line from `remaining`; false at the end of the text. Raises
  // UnknownCommand, with `remaining` already past the line.
  bool IdentifyCommand(TextRange& remaining);
  // True when the line needs nothing more from the caller (a conditional command, or any command
  // in an inactive branch, whose body it then consumes).
  bool CheckCommandPlacement(TextRange& remaining, std::uint32_t& bodyLines, bool& collectedDownload,
                             bool& relevanceItem, bool assumeTrue);
  void ReadCreateFileBody(TextRange& remaining, std::uint32_t& bodyLines);
  void ReadOverrideBody(TextRange& remaining, std::uint32_t& bodyLines);
  // Whether the text holds a relevance substitution; an unclosed one raises
  // RelevanceSubstitutionSyntaxError.
  bool HasRelevanceSubstitution(TextRange text) const;

  // Runs every line through identification, placement and the download hooks. Unknown commands
  // are skipped unless a set of extra names is given and the line does not begin with one of them.
  // Errors leave as ActionSyntaxError family members carrying the command ordinal.
  void ParseLines(TextRange script, const std::vector<AutoUString<UTF8>>* extraCommandNames, bool assumeTrue);

  // Whether the top of the conditional stack is active (true for an empty stack).
  bool BranchActive() const;

  std::uint16_t commandCount = 0;
  ActionArgumentTokenizer tokenizer;
  TextRange commandText;
  Version minimumVersion;
  bool prefetchBlockSeen = false;
  bool insidePrefetchBlock = false;
  bool commandSeen = false;
  bool shutdownSeen = false;
  bool restartSeen = false;
  bool actionLockSeen = false;
  std::uint32_t command = 0;
  AutoUString<UTF8> argumentText;

 protected:
  // A line that the placement check collected as a download, or any "continue if" line.
  virtual void OnCommandLine(bool collectedDownload, bool relevanceItem);

 private:
  struct IfEntry {
    bool active;
    bool taken;
    bool elseSeen;
  };
  void HandleConditional(bool assumeTrue);
  bool ConditionHolds(bool assumeTrue);
  bool ParentActive() const { return BranchActive(); }

  SegmentedStackOf<IfEntry, 16> ifStack_;
};

// The number of command lines of a script, bodies skipped; UnknownCommand for an unknown command.
std::uint16_t CountActionCommands(TextRange script);
