#pragma once

#include <cstdint>
#include <vector>

#include "text/JSONValue.h"
#include "text/Transcoders.h"

// Reads JSON text pushed in pieces of any size, even split inside a number, literal or escape, and
// reports it to a JSONReceiver. Nesting deeper than kMaxDepth raises InvalidJSON, so a hostile
// document cannot exhaust the stack of whoever walks or frees the tree.
class JSONParser : public UTextReceiver<UTF8> {
 public:
  static constexpr std::size_t kMaxDepth = 512;

  enum class State : std::uint8_t {
    Bom, Whitespace, Value, ArrayFirst, ArrayNext, ObjectFirst, ObjectNext, KeyQuote, Colon, StringBody,
    Escape, UnicodeDigits, UnicodeSecond, LiteralTrue, LiteralFalse, LiteralNull, NumberSign, NumberFirst,
    Digit, Digits, AfterInteger, AfterFraction, ExponentSign
  };

  JSONParser() = default;
  explicit JSONParser(JSONReceiver* receiver) : receiver_(receiver) {}
  void SetReceiver(JSONReceiver* receiver) { receiver_ = receiver; }

  void Begin(const UTF8& = UTF8()) override;
  void Receive(const char* begin, const char* end) override;
  void Receive(TextRange range) { Receive(range.begin(), range.end()); }
  void End() override;
  std::size_t LengthWith(const char*, const char*) override { return 0; }

 private:
  const char* Step(const char* p, const char* end);
  void Push(State s);
  State Pop();
  void AppendNumber(char c);
  void EmitNumber();
  void EmitUnits(const char16_t* units, std::size_t count);
  void StartLiteral(const char* literal, State s);

  JSONReceiver* receiver_ = nullptr;
  State state_ = State::Bom;
  std::vector<State> stack_;
  std::size_t depth_ = 0;
  bool nameFlag_ = false;
  char16_t units_[2] = {0, 0};
  int unitIndex_ = 0;
  int digitCount_ = 0;
  const char* literal_ = nullptr;
  std::size_t literalPos_ = 0;
  int numberPhase_ = 0;
  char number_[128];
  std::size_t numberLength_ = 0;
  unsigned char bom_[3];
  std::size_t bomCount_ = 0;
};

class DataReader;
class FileLocation;

// The value of the JSON document the reader yields; NoJSONValue when there is none.
JSONValuePtr ParseJSON(DataReader& reader);
// The same for a file, such as the action-command files.
JSONValuePtr ParseJSONFile(const FileLocation& location);
JSONValuePtr ParseJSONText(TextRange text);
