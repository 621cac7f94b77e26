#pragma once

#include <cstdint>

#include "foundation/DateTime.h"
#include "foundation/Grammar.h"
#include "foundation/Lexer.h"

namespace TimeLanguage {
// Symbols of the time language as the grammars number them.
enum PartOfSpeech : int {
  DayName = 0,
  MonthName = 1,
  OneDigitNumeral = 2,
  TwoDigitNumeral = 3,
  ThreeDigitNumeral = 4,
  FourDigitNumeral = 5,
  ZoneName = 6,
  MilitaryZoneLetter = 7,
  Comma = 8,
  Colon = 9,
  Plus = 10,
  Minus = 11,
  HourAndMinute = 12,
  TimeOfDaySymbol = 13,
  MonthAndYear = 14,
  DateSymbol = 15,
  DatedDay = 16,
  End = 18,
  SymbolCount = 19
};
}  // namespace TimeLanguage

// A time value that does not exist or lacks a part; never raised itself.
class InvalidTime : public DebuggableException {};
class NoSuchDate : public InvalidTime {};
class NoSuchTimeOfDay : public InvalidTime {};
class NoTimeZone : public InvalidTime {};
class WrongDayOfWeek : public InvalidTime {};

// Value of a reserved word of the time language.
struct TimeParsingAction {
  std::int32_t symbol;
  std::int32_t value;
};

// The shared grammars, built once.
const ProductionGrammar& TimeDateTimeGrammar();
const ProductionGrammar& TimeDateGrammar();
const ProductionGrammar& TimeOfDayGrammar();
const ReservedWordTable<TimeParsingAction>& TimeReservedWords();

class TimeRPNSemantics : public ProductionSemantics {
 public:
  void Reset() override = 0;
  virtual void Push(std::int32_t value) = 0;
  virtual void AddCentury() = 0;
  virtual void MakeDate() = 0;
  virtual void CheckDayName() = 0;
  virtual void MakeTimeHMS() = 0;
  virtual void MakeTimeHM() = 0;
  virtual void SetZoneSeconds() = 0;
  virtual void SetZonePlus() = 0;
  virtual void SetZoneMinus() = 0;
};

class TimeAutomaton : public TimeRPNSemantics {
 public:
  TimeAutomaton() { Reset(); }

  void Reset() override;
  void Push(std::int32_t value) override { stack_.Push(value); }
  // Two-digit years follow the mail-header rule: 00-49 are 2000-2049, 50-99 are 1950-1999.
  void AddCentury() override;
  void MakeDate() override;
  void CheckDayName() override;
  void MakeTimeHMS() override;
  void MakeTimeHM() override;
  void SetZoneSeconds() override;
  void SetZonePlus() override;
  void SetZoneMinus() override;

  // The checked results of a finished parse.
  DateTime CheckedDateTime() const;
  DateTime CheckedDateTimeInZone(const TimeZoneOffset& zone) const;
  Date CheckedDate() const;
  TimeOfDay CheckedTimeOfDay() const;

  const Date& ParsedDate() const { return date_; }
  const TimeOfDay& ParsedTime() const { return time_; }
  bool ZoneGiven() const { return zoneGiven_; }
  bool DayNameMatches() const { return dayNameMatches_; }

 private:
  void SetZone(std::int32_t seconds);
  void CheckDateTimeParts() const;

  FixedValueStack<std::int32_t, 6> stack_;
  Date date_;
  TimeOfDay time_;
  TimeZoneOffset zone_;
  bool zoneGiven_ = false;
  bool dayNameMatches_ = true;
};

class TimeLexemeAcceptor {
 public:
  virtual ~TimeLexemeAcceptor() = default;
};

// Maps the tokens of the time lexer to symbols of one grammar.
class TimeParser : public TimeLexemeAcceptor,
                   public ReservedWordAcceptor<TimeParsingAction>,
                   public TimeNumeralLexemeAcceptor,
                   public CharacterLexemeAcceptor,
                   public EndLexemeAcceptor {
 public:
  TimeParser(const ProductionGrammar& grammar, TimeRPNSemantics& semantics);

  void Reserved(std::uint32_t start, std::uint32_t end, TimeParsingAction value) override;
  void Unknown(std::uint32_t start, std::uint32_t end, TextRange text) override;
  void TooLong(std::uint32_t start, std::uint32_t end) override;
  void OneDigit(std::uint32_t value) override;
  void TwoDigits(std::uint32_t value) override;
  void ThreeDigits(std::uint32_t value) override;
  void FourDigits(std::uint32_t value) override;
  void OtherLength() override;
  void Character(std::uint32_t start, std::uint32_t end, char byte) override;
  void Begin() override;
  void End(std::uint32_t position) override;

 private:
  void ShiftValue(int symbol, std::int32_t value);

  ProductionParser engine_;
  TimeRPNSemantics& semantics_;
};

class TimeLexer : public Lexer {
 public:
  explicit TimeLexer(TimeParser& parser);

 protected:
  Lexeme& LexemeFor(unsigned char first) override;

 private:
  IgnoredTextLexeme whitespace_;
  ReservedWordLexeme<TimeParsingAction> words_;
  TimeNumeralLexeme numerals_;
  CharacterLexeme characters_;
};

// A full date-time; the zone is required.
DateTime ParseTimeText(TextRange text);
// A date-time expressed in `zone`; a text without a zone is a reading in `zone`.
DateTime ParseTimeTextInZone(TextRange text, const TimeZoneOffset& zone);
Date ParseDateText(TextRange text);
TimeOfDay ParseTimeOfDayText(TextRange text);
