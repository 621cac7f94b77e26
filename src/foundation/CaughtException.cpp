#include "foundation/CaughtException.h"

#include <algorithm>
#include <mutex>

#include "text/AnsiText.h"

CaughtExceptionOfType<std::exception>::CaughtExceptionOfType(const std::exception& caught)
    : held_(Utf8FromAnsi(CStringRangeOrEmpty(caught.what()))) {}

void CaughtExceptionOfType<std::exception>::Rethrow() const { throw CopiedStdException(held_); }

struct ExceptionCatcherList::Impl {
  mutable std::recursive_mutex lock;
  std::vector<ExceptionCatcher> catchers;
};

namespace {

std::unique_ptr<CaughtException> CaughtExceptionNoneCopied() {
  return std::make_unique<CaughtExceptionOfType<ExceptionCannotBeCopied>>(ExceptionCannotBeCopied());
}

// Runs inside a handler of the exception being handled. A catcher that does not recognise it lets it
// out again, and a catcher whose copy fails lets out that failure; either way the older catchers are
// asked next, from inside the handler of what came out, so they see that exception.
std::unique_ptr<CaughtException> CaughtExceptionTryOlder(const std::vector<ExceptionCatcher>& catchers,
                                                         std::size_t count) {
  if (count == 0) return CaughtExceptionNoneCopied();
  try {
    return catchers[count - 1]();
  } catch (...) {
    return CaughtExceptionTryOlder(catchers, count - 1);
  }
}

}  // namespace

ExceptionCatcherList::ExceptionCatcherList() : impl_(new Impl) {}

ExceptionCatcherList& ExceptionCatcherList::Instance() {
  // Never destroyed: threads that end after static destruction may still capture.
  static ExceptionCatcherList* list = new ExceptionCatcherList;
  return *list;
}

void ExceptionCatcherList::Register(ExceptionCatcher catcher) {
  std::lock_guard guard(impl_->lock);
  if (std::find(impl_->catchers.begin(), impl_->catchers.end(), catcher) == impl_->catchers.end())
    impl_->catchers.push_back(catcher);
}

std::unique_ptr<CaughtException> ExceptionCatcherList::Capture() {
  // Outside a handler there is nothing to re-raise, and a bare rethrow would end the process.
  if (!std::current_exception()) return CaughtExceptionNoneCopied();
  std::lock_guard guard(impl_->lock);
  return CaughtExceptionTryOlder(impl_->catchers, impl_->catchers.size());
}

std::vector<ExceptionCatcher> ExceptionCatcherList::Catchers() const {
  std::lock_guard guard(impl_->lock);
  return impl_->catchers;
}

void RegisterExceptionCatcher(ExceptionCatcher catcher) { ExceptionCatcherList::Instance().Register(catcher); }

std::unique_ptr<CaughtException> CaptureCurrentException() { return ExceptionCatcherList::Instance().Capture(); }
