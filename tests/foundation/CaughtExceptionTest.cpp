/*
 * Checks that an exception in flight on one thread can be captured and rethrown later as the
 * nearest class with a registered catcher. A class with no registered catcher comes back as
 * CopiedStdException keeping its text. A copy that throws comes back with the text of the
 * exception it raised, and a non-exception comes back as ExceptionCannotBeCopied. Registration
 * keeps the order of first registration, and registering an entry again changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "foundation/Cancellation.h"
#include "foundation/CaughtException.h"

namespace {

// A family base with its own data, and two members: one with its own catcher, one without.
class FileIOErrorSample : public DebuggableException {
 public:
  FileIOErrorSample(std::uint32_t code, const char* message) : code_(code), message_(CStringRange(message)) {}
  TextRange Text() const override { return message_.Range_(); }
  std::uint32_t Code() const { return code_; }

 private:
  std::uint32_t code_;
  AutoUString<UTF8> message_;
};
OSTREL_EXCEPTION(FileNotFoundErrorSample, FileIOErrorSample);
OSTREL_EXCEPTION(DirectoryCreateFailedSample, FileIOErrorSample);
OSTREL_EXCEPTION(BadFlagSample, ExceptionPL);
OSTREL_EXCEPTION(NotANumeralSample, DebuggableException);
OSTREL_EXCEPTION(CopyRefusedSample, DebuggableException);

// Its copy fails, as a copy might when memory runs out.
class UncopyableSample : public DebuggableException {
 public:
  UncopyableSample() = default;
  UncopyableSample(const UncopyableSample&) : DebuggableException() { throw CopyRefusedSample(); }
};

// Bases are registered before derived classes, the order RegistrationKeepsFirstPlace checks.
// DirectoryCreateFailedSample is left out, so it is caught as its base.
void RegisterCaptureSamples() {
  RegisterExceptionType<ExceptionPL>();
  RegisterExceptionType<FileIOErrorSample>();
  RegisterExceptionType<FileNotFoundErrorSample>();
  RegisterExceptionType<UncopyableSample>();
  RegisterExceptionType<StopRequest>();
}

// Raises on a thread of its own and captures there, as a worker does.
std::unique_ptr<CaughtException> CaptureOnWorker(const std::function<void()>& raise) {
  std::unique_ptr<CaughtException> holder;
  std::thread worker([&] {
    try {
      raise();
    } catch (...) {
      holder = CaptureCurrentException();
    }
  });
  worker.join();
  return holder;
}

// Index of the catcher in the registered list, or -1 when absent.
std::ptrdiff_t PositionOf(ExceptionCatcher catcher) {
  const auto list = ExceptionCatcherList::Instance().Catchers();
  const auto found = std::find(list.begin(), list.end(), catcher);
  return found == list.end() ? -1 : found - list.begin();
}

}  // namespace

TEST(CaughtExceptionTest, RethrowsOnAnotherThreadAsNearestRegisteredClass) {
  RegisterCaptureSamples();
  const struct {
    const char* name;
    std::function<void()> raise;
    const std::type_info& rethrownAs;
    std::string text;
  } kCases[] = {
      {"own catcher", [] { throw FileNotFoundErrorSample(2, "a.txt not found"); }, typeid(FileNotFoundErrorSample),
       "a.txt not found"},
      {"registered base", [] { throw DirectoryCreateFailedSample(5, "no dir"); }, typeid(FileIOErrorSample),
       "no dir"},
      {"message subclass", [] { throw BadFlagSample(LiteralRange("flag D")); }, typeid(ExceptionPL), "flag D"},
      {"bare class", [] { throw NotANumeralSample(); }, typeid(CopiedStdException),
       NotANumeralSample().Text().Str()},
      {"standard exception", [] { throw std::runtime_error("disk gone"); }, typeid(CopiedStdException),
       "disk gone"},
      {"subclass of stop", [] { throw UserCancelled(); }, typeid(StopRequest), "class StopRequest"},
      {"copy fails", [] { throw UncopyableSample(); }, typeid(CopiedStdException),
       CopyRefusedSample().Text().Str()},
      {"not an exception", [] { throw 42; }, typeid(ExceptionCannotBeCopied), "class ExceptionCannotBeCopied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<CaughtException> holder = CaptureOnWorker(c.raise);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->Text().Str(), c.text);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the holder keeps its copy
      try {
        holder->Rethrow();
      } catch (const DebuggableException& e) {
        EXPECT_EQ(typeid(e), c.rethrownAs);
        EXPECT_EQ(e.Text().Str(), c.text);
      }
    }
  }
}

TEST(CaughtExceptionTest, FamilyMemberKeepsItsData) {
  RegisterCaptureSamples();
  const auto holder = CaptureOnWorker([] { throw FileNotFoundErrorSample(3, "gone"); });
  try {
    holder->Rethrow();
  } catch (const FileNotFoundErrorSample& e) {
    EXPECT_EQ(e.Code(), 3u);
    return;
  }
  ADD_FAILURE() << "not rethrown as itself";
}

TEST(CaughtExceptionTest, RegistrationKeepsFirstPlace) {
  RegisterCaptureSamples();
  // The std::exception catcher is expected first even though RegisterCaptureSamples does not add
  // it.
  EXPECT_EQ(PositionOf(&CatchCurrentExceptionAs<std::exception>), 0);
  const auto before = ExceptionCatcherList::Instance().Catchers();
  RegisterExceptionType<FileIOErrorSample>();
  RegisterExceptionCatcher(&CatchCurrentExceptionAs<FileIOErrorSample>);
  RegisterExceptionCatcher(&CatchCurrentExceptionAs<std::exception>);
  // Registering an existing type or catcher again leaves the list unchanged, std::exception still
  // first.
  EXPECT_EQ(ExceptionCatcherList::Instance().Catchers(), before);
  EXPECT_LT(PositionOf(&CatchCurrentExceptionAs<ExceptionPL>),
            PositionOf(&CatchCurrentExceptionAs<FileIOErrorSample>));
  EXPECT_LT(PositionOf(&CatchCurrentExceptionAs<FileIOErrorSample>),
            PositionOf(&CatchCurrentExceptionAs<FileNotFoundErrorSample>));
}

// No exception is active, so the capture holds nothing copyable and Rethrow raises
// ExceptionCannotBeCopied.
TEST(CaughtExceptionTest, OutsideAHandlerNothingIsReraised) {
  const auto holder = CaptureCurrentException();
  EXPECT_THROW(holder->Rethrow(), ExceptionCannotBeCopied);
}
