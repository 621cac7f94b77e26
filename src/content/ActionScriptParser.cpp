/*
 * Checks the syntax of action scripts line by line and reports the first error as an
 * ActionSyntaxError that carries the count of commands read so far. IdentifyCommand matches a line
 * against the native command table and splits off its arguments. CheckCommandPlacement enforces
 * where download, prefetch and lock commands may stand and keeps the if/elseif/else/endif stack.
 * The createfile and override commands then consume their body lines up to a delimiter. ParseLines
 * drives this loop and calls the EvaluateCondition and OnCommandLine hooks, which by default
 * accept every condition and do nothing; CountActionCommands runs only the identify and body
 * steps.
 */
#include "content/ActionScriptParser.h"

#include <exception>
#include <new>
#include <optional>

#include "content/ActionCommands.h"
#include "platform/FileErrors.h"

namespace {

// White space between command lines: tab, LF, CR and space.
bool IsScriptWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Token separators also count backspace, which the white space skipped between lines does not.
bool IsTokenSeparator(char c) { return c == ' ' || c == '\t' || c == '\b' || c == '\n' || c == '\r'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

const char* SkipScriptWhitespace(const char* p, const char* end) {
  while (p < end && IsScriptWhitespace(*p)) ++p;
  return p;
}

const char* LineEndOf(const char* p, const char* end) {
  while (p < end && !IsLineEnd(*p)) ++p;
  return p;
}

// Past one line end: CR LF and LF CR count as one.
const char* AfterLineEnd(const char* p, const char* end) {
  // At the end of the text there is no line end to pass.
  if (p >= end) return end;
  const char first = *p++;
  // Example: at "\r\n\r" this passes "\r\n" and stops at the second "\r"; "\n\n" is two line ends,
  // so only the first is passed.
  if (p < end && IsLineEnd(*p) && *p != first) ++p;
  return p;
}

// Reads the next line of a body and advances `remaining` past it and its line end.
TextRange TakeBodyLine(TextRange& remaining) {
  // An unterminated last line runs to the end of the body, and remaining becomes empty.
  const char* lineEnd = LineEndOf(remaining.begin(), remaining.end());
  const TextRange line(remaining.begin(), lineEnd);
  remaining = TextRange(AfterLineEnd(lineEnd, remaining.end()), remaining.end());
  return line;
}

TextRange TrimScriptWhitespace(TextRange text) {
  const char* b = SkipScriptWhitespace(text.begin(), text.end());
  const char* e = text.end();
  while (e > b && IsScriptWhitespace(e[-1])) --e;
  return TextRange(b, e);
}

}  // namespace

// The error without a specific message still keeps the command count of the line that failed.
ActionSyntaxError::ActionSyntaxError(std::uint16_t commandCount)
    : ActionSyntaxError(commandCount, LiteralRange("Non-specific syntax error.")) {}

ActionSyntaxError::ActionSyntaxError(std::uint16_t commandCount, TextRange message)
    : commandCount_(commandCount), message_(message.View()) {}

// The messages are ASCII, so they read the same in every code page.
const char* ActionSyntaxError::what() const noexcept { return message_.c_str(); }

// Defines the one-argument constructor of each error type, passing its fixed ASCII message to the
// base constructor.
#define OSTREL_ACTION_SYNTAX_ERROR_BODY(Name, Message) \
  Name::Name(std::uint16_t commandCount) : ActionSyntaxError(commandCount, LiteralRange(Message)) {}

OSTREL_ACTION_SYNTAX_ERROR_BODY(UnknownCommand, "Unknown action command.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(RelevanceSubstitutionSyntaxError, "Relevance substitution missing trailing '}'.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(RelevanceSubstitutionNotAllowed, "Relevance substitution not allowed.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(ElseifWithoutIf, "ElseIf encountered without If.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(ElseifAfterElse, "Elseif encountered after Else.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(ElseWithoutIf, "Else encountered without If.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(ElseAfterElse, "Else encountered after Else.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(EndifWithoutIf, "Endif encountered without If.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(InvalidInsidePrefetchBlock, "Command invalid inside prefetch block.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(InvalidOutsidePrefetchBlock, "Command invalid outside prefetch block.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(InvalidPrefetchBlockLocation,
                                "Only comments and blank lines are allowed before prefetch block.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(MultiplePrefetchBlocks, "Only a single begin prefetch block is allowed.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(MissingBeginPrefetchBlock, "End prefetch block found before begin prefetch block.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(MissingCreateFileDelimiter, "Missing 'createfile until' end delimiter definition.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(MissingCreateFileEndDelimiter, "Missing 'createfile until' end delimiter in action.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(MissingOverrideDelimiter, "Missing 'override' end delimiter in definition.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(MissingOverrideCommandTerminator, "Missing 'override' end delimiter in action.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(UnknownOverrideCommand, "Overrides not available for this command.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(ActionSyntaxIllegalFileNameError, "Invalid filename.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(PrefetchCommandSyntaxError, "Prefetch command syntax error.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(DownloadNameError,
                                "Download name is invalid.  Name must only be composed of ASCII characters a-z, "
                                "A-Z, 0-9, -, _, and non-leading periods.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(DownloadAttributesConflictError, "Download attributes of same-named files conflict.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(HashArgumentInvalid, "Hash argument is invalid.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(HashArgumentMissing, "Missing required argument <hashalgorithm>=.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(HashArgumentNotAllowed, "Argument not allowed <hashalgorithm>=.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(SizeArgumentMissing, "Missing required argument size=.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(URLArgumentMissing, "Missing required argument url=.")
OSTREL_ACTION_SYNTAX_ERROR_BODY(ArgumentUnrecognized, "Argument is not recognized.")

#undef OSTREL_ACTION_SYNTAX_ERROR_BODY

bool ActionArgumentTokenizer::AtEnd() {
  while (position_ < end_ && IsTokenSeparator(*position_)) ++position_;
  // AtEnd also advances past separators, so NextToken starts on a token's first character.
  return position_ >= end_;
}

// Two modes. With escaping, each quote toggles a quoted state in which separators don't end the
// token, and the quotes stay in the returned text; for example 'until "a b" c' yields 'until' and
// then '"a b"'. Without escaping, a token that starts with a quote runs to the next quote and
// comes back without its quotes.
TextRange ActionArgumentTokenizer::NextToken(bool escaping) {
  // An exhausted or blank range gives an empty token, which callers treat as a missing argument.
  if (AtEnd()) return TextRange();
  const char* start = position_;
  if (escaping) {
    bool quoted = false;
    while (position_ < end_ && (quoted || !IsTokenSeparator(*position_))) {
      // Inside quotes a backslash before a quote is stepped over as one unit, so that quote does
      // not close the quoted text.
      if (quoted && *position_ == '\\' && position_ + 1 < end_ && position_[1] == '"') {
        position_ += 2;
        continue;
      }
      if (*position_ == '"') quoted = !quoted;
      ++position_;
    }
    return TextRange(start, position_);
  }
  if (*start == '"') {
    const char* textBegin = start + 1;
    const char* p = textBegin;
    while (p < end_ && *p != '"') ++p;
    // An unterminated quote takes the rest of the text; a closing quote is consumed but not
    // returned.
    position_ = p < end_ ? p + 1 : end_;
    return TextRange(textBegin, p);
  }
  // A quote inside a plain token ends it; the quoted token starts there.
  while (position_ < end_ && !IsTokenSeparator(*position_) && *position_ != '"') ++position_;
  return TextRange(start, position_);
}

// Requires at least one character after the word, and that character must be a tab, LF, CR or
// space; so the word alone, or "waitx" for "wait", does not match.
bool StartsWithWord(TextRange line, TextRange word) {
  if (line.size() <= word.size()) return false;
  if (!EqualsIgnoreCaseAscii(line.Sub(0, word.size()), word)) return false;
  const char next = line[word.size()];
  return next == '\t' || next == '\n' || next == '\r' || next == ' ';
}

ActionShellParser::ActionShellParser() = default;
ActionShellParser::~ActionShellParser() = default;

// The default lookup uses the native table.
const NativeActionCommand* ActionShellParser::FindCommand(TextRange line) { return FindNativeCommand(line); }

// The default treats every condition as true.
bool ActionShellParser::EvaluateCondition(TextRange) { return true; }

void ActionShellParser::OnCommandLine(bool, bool) {}

// Returns the parser to its starting state so one instance can check another script; argumentText,
// minimumVersion and the restart, shutdown and lock flags are kept as they are.
void ActionShellParser::Reset() {
  command = 0;
  commandCount = 0;
  commandText = TextRange();
  prefetchBlockSeen = false;
  insidePrefetchBlock = false;
  commandSeen = false;
  // Pops every open if entry.
  ifStack_.Pop(ifStack_.Count());
}

// With no open if the line is active; otherwise the innermost entry decides.
bool ActionShellParser::BranchActive() const { return ifStack_.Count() == 0 || ifStack_[ifStack_.Count() - 1].active; }

// Reads one command line from the front of remaining. Returns false only when nothing but white
// space is left. Otherwise it counts the command, finds its table row, stores the arguments and a
// tokenizer over them, raises minimumVersion to the row's minimum, and moves remaining on to the
// next line. An unknown line still advances remaining and stores the whole line as argumentText
// before throwing, so ParseLines can resume after it.
bool ActionShellParser::IdentifyCommand(TextRange& remaining) {
  // Cleared first, so a thrown UnknownCommand leaves command at zero.
  command = 0;
  const char* const end = remaining.end();
  // Trailing white space is no command line: it neither counts nor fails as an unknown command.
  const char* lineBegin = SkipScriptWhitespace(remaining.begin(), end);
  if (lineBegin >= end) {
    remaining = TextRange(end, end);
    return false;
  }
  // Counted before the lookup, so an UnknownCommand reports this line's number.
  ++commandCount;
  const char* lineEnd = LineEndOf(lineBegin, end);
  const TextRange line(lineBegin, lineEnd);
  const NativeActionCommand* row = FindCommand(line);
  if (!row) {
    argumentText.Assign(line);
    remaining = TextRange(AfterLineEnd(lineEnd, end), end);
    throw UnknownCommand(commandCount);
  }
  command = row->number;
  commandText = row->text;
  // One space after the command text is dropped, and further blanks stay in the arguments.
  // Example: "run  a.exe" gives the arguments " a.exe".
  const char* arguments = lineBegin + row->text.size();
  if (arguments < lineEnd && *arguments == ' ') ++arguments;
  argumentText.Assign(TextRange(arguments, lineEnd));
  tokenizer = ActionArgumentTokenizer(argumentText.Range_());
  // Only raised, never lowered, so after a whole script it holds the highest minimum among its
  // commands.
  if (minimumVersion < row->minimumVersion) minimumVersion = row->minimumVersion;
  // A createfile body keeps its leading white space, so it starts directly at the next line.
  const char* next = command == ActionCommandNumber::kCreateFileUntil ? AfterLineEnd(lineEnd, end)
                                                                      : SkipScriptWhitespace(lineEnd, end);
  remaining = TextRange(next, end);
  return true;
}

// True when the text holds a {...} substitution. A doubled "{{" is an escaped brace and is
// skipped. Inside a substitution, a "}}" with more text after it is stepped over, while any other
// "}" closes the substitution. An opening brace with no closing brace throws
// RelevanceSubstitutionSyntaxError. Example: "a {{b" holds none, and "x {name of it} y" holds one.
bool ActionShellParser::HasRelevanceSubstitution(TextRange text) const {
  const std::size_t n = text.size();
  bool found = false;
  std::size_t i = 0;
  // The loop stops one character short of the end, so a lone trailing "{" is not examined; the n >
  // 0 test keeps the unsigned n - 1 from wrapping.
  while (n > 0 && i < n - 1) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    bool closed = false;
    while (j < n) {
      if (text[j] == '}') {
        if (j + 2 >= n || text[j + 1] != '}') {
          closed = true;
          break;
        }
        j += 2;
        continue;
      }
      ++j;
    }
    if (!closed) throw RelevanceSubstitutionSyntaxError(commandCount);
    found = true;
    i = j + 1;
  }
  return found;
}

// With assumeTrue no condition is evaluated.
bool ActionShellParser::ConditionHolds(bool assumeTrue) {
  return assumeTrue || EvaluateCondition(argumentText.Range_());
}

// Keeps the if stack, whose entries record whether the branch is active, whether any branch of the
// chain was taken, and whether an else was seen. Example: for if false / elseif true / else, the
// if pushes an inactive, untaken entry; the elseif replaces it with an active, taken one; the else
// replaces that with an inactive, taken entry marked as having seen else.
void ActionShellParser::HandleConditional(bool assumeTrue) {
  switch (command) {
    case ActionCommandNumber::kIf: {
      // An if nested in an inactive branch stays inactive, and its condition is not evaluated.
      const bool c = ParentActive() && ConditionHolds(assumeTrue);
      ifStack_.Push(IfEntry{c, c, false});
      return;
    }
    case ActionCommandNumber::kElseif: {
      if (ifStack_.Count() == 0) throw ElseifWithoutIf(commandCount);
      const IfEntry top = ifStack_[ifStack_.Count() - 1];
      if (top.elseSeen) throw ElseifAfterElse(commandCount);
      ifStack_.Pop(1);
      // Once a branch of the chain has been taken, each later elseif stays inactive but keeps the
      // taken mark.
      if (top.taken)
        ifStack_.Push(IfEntry{false, true, false});
      else if (ParentActive() && ConditionHolds(assumeTrue))
        ifStack_.Push(IfEntry{true, true, false});
      else
        ifStack_.Push(IfEntry{false, false, false});
      return;
    }
    case ActionCommandNumber::kElse: {
      if (ifStack_.Count() == 0) throw ElseWithoutIf(commandCount);
      const IfEntry top = ifStack_[ifStack_.Count() - 1];
      if (top.elseSeen) throw ElseAfterElse(commandCount);
      ifStack_.Pop(1);
      // An else is active only when no earlier branch was taken and the enclosing branch is
      // active.
      if (top.taken)
        ifStack_.Push(IfEntry{false, true, true});
      else
        ifStack_.Push(IfEntry{ParentActive(), true, true});
      return;
    }
    default:  // endif
      // Reached only for endif, since CheckCommandPlacement calls this for the four conditional
      // commands alone; it closes the innermost chain.
      if (ifStack_.Count() == 0) throw EndifWithoutIf(commandCount);
      ifStack_.Pop(1);
      return;
  }
}

// Enforces placement rules for the command just identified. The out flags report whether it is a
// download to collect (collectedDownload) or a prefetch item whose arguments hold a substitution
// (relevanceItem). Returns true when the caller has nothing left to do: for a conditional, or for
// any command in an inactive branch, whose createfile or override body is read here. Returns false
// in an active branch and leaves body reading to the caller.
bool ActionShellParser::CheckCommandPlacement(TextRange& remaining, std::uint32_t& bodyLines, bool& collectedDownload,
                                              bool& relevanceItem, bool assumeTrue) {
  collectedDownload = false;
  relevanceItem = false;
  // Taken before the update, so begin prefetch block can tell whether any non-comment command came
  // before it.
  const bool commandSeenBefore = commandSeen;
  if (command != ActionCommandNumber::kComment) commandSeen = true;
  const TextRange arguments = argumentText.Range_();

  switch (command) {
    case ActionCommandNumber::kDownload: {
      if (insidePrefetchBlock) throw InvalidInsidePrefetchBlock(commandCount);
      ActionArgumentTokenizer options(arguments);
      bool now = false;
      for (;;) {
        const TextRange token = options.NextToken();
        if (Equals(token, LiteralRange("now")))
          now = true;
        else if (!Equals(token, LiteralRange("save")) && !Equals(token, LiteralRange("open")))
          break;
      }
      if (!now) {
        collectedDownload = true;
        if (prefetchBlockSeen) throw InvalidOutsidePrefetchBlock(commandCount);
        if (HasRelevanceSubstitution(arguments)) throw RelevanceSubstitutionNotAllowed(commandCount);
      }
      break;
    }
    case ActionCommandNumber::kDownloadAs:
      if (insidePrefetchBlock) throw InvalidInsidePrefetchBlock(commandCount);
      if (prefetchBlockSeen) throw InvalidOutsidePrefetchBlock(commandCount);
      if (HasRelevanceSubstitution(arguments)) throw RelevanceSubstitutionNotAllowed(commandCount);
      collectedDownload = true;
      break;
    case ActionCommandNumber::kPrefetch:
      // Prefetch is allowed only in a script without a prefetch block; the error names where,
      // relative to the block, the command stood.
      if (prefetchBlockSeen) {
        if (insidePrefetchBlock) throw InvalidInsidePrefetchBlock(commandCount);
        throw InvalidOutsidePrefetchBlock(commandCount);
      }
      collectedDownload = true;
      break;
    case ActionCommandNumber::kBeginPrefetchBlock:
      if (prefetchBlockSeen) throw MultiplePrefetchBlocks(commandCount);
      // The block must come first: only comments may stand before it, and blank lines never reach
      // this point.
      if (commandSeenBefore) throw InvalidPrefetchBlockLocation(commandCount);
      prefetchBlockSeen = true;
      insidePrefetchBlock = true;
      break;
    case ActionCommandNumber::kEndPrefetchBlock:
      if (!insidePrefetchBlock) throw MissingBeginPrefetchBlock(commandCount);
      insidePrefetchBlock = false;
      break;
    case ActionCommandNumber::kAddNohashPrefetchItem:
      if (!insidePrefetchBlock) throw InvalidOutsidePrefetchBlock(commandCount);
      if (HasRelevanceSubstitution(arguments)) throw RelevanceSubstitutionNotAllowed(commandCount);
      collectedDownload = true;
      break;
    case ActionCommandNumber::kAddPrefetchItem:
      if (!insidePrefetchBlock) throw InvalidOutsidePrefetchBlock(commandCount);
      // An add prefetch item with a substitution is reported as a relevance item instead of a
      // collected download.
      if (HasRelevanceSubstitution(arguments))
        relevanceItem = true;
      else
        collectedDownload = true;
      break;
    case ActionCommandNumber::kCollectPrefetchItems:
    case ActionCommandNumber::kExecutePrefetchPlugIn:
      if (!insidePrefetchBlock) throw InvalidOutsidePrefetchBlock(commandCount);
      break;
    case ActionCommandNumber::kRestart:
    case ActionCommandNumber::kShutdown:
    case ActionCommandNumber::kActionLockIndefinite:
    case ActionCommandNumber::kActionUnlock:
    case ActionCommandNumber::kActionLockUntil:
      if (insidePrefetchBlock) throw InvalidInsidePrefetchBlock(commandCount);
      // These flags stay set on the parser after the loop ends.
      if (command == ActionCommandNumber::kRestart)
        restartSeen = true;
      else if (command == ActionCommandNumber::kShutdown)
        shutdownSeen = true;
      else
        actionLockSeen = true;
      break;
    case ActionCommandNumber::kComment:
    case ActionCommandNumber::kActionParameterQuery:
    case ActionCommandNumber::kParameter:
      break;
    case ActionCommandNumber::kIf:
    case ActionCommandNumber::kElseif:
    case ActionCommandNumber::kElse:
    case ActionCommandNumber::kEndif:
      // Conditionals return before the branch check below, so they are handled even inside an
      // inactive branch and keep the nesting right.
      HandleConditional(assumeTrue);
      return true;
    default:
      // Every other command is forbidden inside the prefetch block.
      if (insidePrefetchBlock) throw InvalidInsidePrefetchBlock(commandCount);
      break;
  }

  // Bodies in an inactive branch are still consumed, so their lines are not read as commands.
  if (BranchActive()) return false;
  if (command == ActionCommandNumber::kCreateFileUntil)
    ReadCreateFileBody(remaining, bodyLines);
  else if (command == ActionCommandNumber::kOverride)
    ReadOverrideBody(remaining, bodyLines);
  return true;
}

// Takes the first argument, quotes kept, as the delimiter and consumes body lines until one
// contains it anywhere; each consumed line, the delimiter line included, adds one to bodyLines.
// Running out of text throws MissingCreateFileEndDelimiter. Example: "createfile until END"
// followed by the lines "a", "b" and "END" consumes three lines.
void ActionShellParser::ReadCreateFileBody(TextRange& remaining, std::uint32_t& bodyLines) {
  ActionArgumentTokenizer delimiterReader(argumentText.Range_());
  const TextRange delimiter = delimiterReader.NextToken(true);
  if (delimiter.empty()) throw MissingCreateFileDelimiter(commandCount);
  while (!remaining.empty()) {
    const TextRange line = TakeBodyLine(remaining);
    ++bodyLines;
    if (ContainsText(line, delimiter)) return;
  }
  throw MissingCreateFileEndDelimiter(commandCount);
}

// The first argument names the overridden command, and it must be run or wait, case ignored. Body
// lines are trimmed and consumed until one starts with that word followed by white space; that run
// or wait line ends the body and is consumed too.
void ActionShellParser::ReadOverrideBody(TextRange& remaining, std::uint32_t& bodyLines) {
  ActionArgumentTokenizer commandReader(argumentText.Range_());
  const TextRange overridden = commandReader.NextToken(true);
  if (overridden.empty()) throw MissingOverrideDelimiter(commandCount);
  const std::optional<std::uint32_t> number = NativeCommandNumber(overridden);
  if (!number || (*number != ActionCommandNumber::kRun && *number != ActionCommandNumber::kWait))
    throw UnknownOverrideCommand(commandCount);
  while (!remaining.empty()) {
    const TextRange line = TrimScriptWhitespace(TakeBodyLine(remaining));
    ++bodyLines;
    if (StartsWithWord(line, overridden)) return;
  }
  throw MissingOverrideCommandTerminator(commandCount);
}

// Drives the whole check. At the end, failures are mapped: syntax errors and bad_alloc pass
// through unchanged, IllegalFileName becomes ActionSyntaxIllegalFileNameError, and anything else
// becomes a non-specific ActionSyntaxError with the current command count.
void ActionShellParser::ParseLines(TextRange script, const std::vector<AutoUString<UTF8>>* extraCommandNames,
                                   bool assumeTrue) {
  TextRange remaining = script;
  std::uint32_t bodyLines = 0;
  try {
    for (;;) {
      try {
        if (!IdentifyCommand(remaining)) break;
      } catch (const UnknownCommand&) {
        // Without a list of extra names an unknown line is passed over and the loop goes on; with
        // a list, only a line starting with one of the names is passed over, and any other unknown
        // line is rethrown.
        if (!extraCommandNames) continue;
        bool known = false;
        for (const AutoUString<UTF8>& name : *extraCommandNames) {
          if (StartsWith(argumentText.Range_(), name.Range_())) {
            known = true;
            break;
          }
        }
        if (known) continue;
        throw;
      }
      bool collected = false;
      bool relevanceItem = false;
      const bool handled = CheckCommandPlacement(remaining, bodyLines, collected, relevanceItem, assumeTrue);
      // The hook sees each collected download and every continue if, in active and inactive
      // branches alike.
      if (collected || command == ActionCommandNumber::kContinueIf) OnCommandLine(collected, relevanceItem);
      if (handled) continue;
      if (command == ActionCommandNumber::kCreateFileUntil)
        ReadCreateFileBody(remaining, bodyLines);
      else if (command == ActionCommandNumber::kOverride)
        ReadOverrideBody(remaining, bodyLines);
    }
  } catch (const ActionSyntaxError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const IllegalFileName&) {
    throw ActionSyntaxIllegalFileNameError(commandCount);
  } catch (...) {
    throw ActionSyntaxError(commandCount);
  }
}

// Counts command lines without placement checks or conditions, but still consumes createfile and
// override bodies, so their lines are not counted as commands. Errors from identifying a line or
// reading a body are not caught here.
std::uint16_t CountActionCommands(TextRange script) {
  ActionShellParser parser;
  TextRange remaining = script;
  std::uint32_t bodyLines = 0;
  while (parser.IdentifyCommand(remaining)) {
    if (parser.command == ActionCommandNumber::kCreateFileUntil)
      parser.ReadCreateFileBody(remaining, bodyLines);
    else if (parser.command == ActionCommandNumber::kOverride)
      parser.ReadOverrideBody(remaining, bodyLines);
  }
  return parser.commandCount;
}
