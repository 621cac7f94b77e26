/*
 * Checks that exception classes report their type as text through both Text() and what(). When no
 * message is given, that text is "class " plus the qualified name, including "(anonymous
 * namespace)" and any template arguments. A thrown message must survive a copy, and what() must
 * return the same text on every call.
 */
#include <gtest/gtest.h>

#include "foundation/Exception.h"

namespace {

// BadFlagSample is later caught as ExceptionPL, and NotANumeralSample is bound as a
// DebuggableException.
OSTREL_EXCEPTION(NotANumeralSample, DebuggableException);
OSTREL_EXCEPTION(BadFlagSample, ExceptionPL);

template <int Code>
class TemplatedSample : public DebuggableException {};

namespace Windows {
class Error : public DebuggableException {};
}  // namespace Windows

}  // namespace

TEST(ExceptionTest, TypeNameTexts) {
  // A null C string or an empty TextRange still yields just the class name.
  const struct {
    const DebuggableException& e;
    const char* text;
  } kCases[] = {
      {NotANumeralSample(), "class (anonymous namespace)::NotANumeralSample"},
      {TemplatedSample<2>(), "class (anonymous namespace)::TemplatedSample<2>"},
      {Windows::Error(), "class (anonymous namespace)::Windows::Error"},
      {BadFlagSample(TextRange()), "class (anonymous namespace)::BadFlagSample"},
      {ExceptionPL(static_cast<const char*>(nullptr)), "class ExceptionPL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.Text().Str(), c.text);
    EXPECT_STREQ(c.e.what(), c.text);
  }
}

TEST(ExceptionTest, MessageSurvivesCopyAndWhatIsRebuilt) {
  const char* message = "The site [caf\xC3\xA9] has flag D";
  try {
    throw BadFlagSample(CStringRange(message));
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(e.Text().Str(), message);
    BadFlagSample copy(static_cast<const BadFlagSample&>(e));
    EXPECT_EQ(copy.Text().Str(), message);
    const std::string first = copy.what();
    EXPECT_EQ(std::string(copy.what()), first);
    EXPECT_EQ(typeid(copy), typeid(BadFlagSample));
  }
}
