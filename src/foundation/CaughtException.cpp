#include "foundation/CaughtException.h"

#include <algorithm>
#include <mutex>

#include "http/HttpErrors.h"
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

void ClassifyCurrentHttpFailure(AutoUString<UTF8>& retryText, AutoUString<UTF8>& failureText) {
  // Nothing being handled is no known failure; a bare rethrow would end the process.
  if (!std::current_exception()) {
    retryText.Assign(LiteralRange("Unexpected communications error"));
    return;
  }
  try {
    throw;
  } catch (const HttpHandlerKilled&) {
    throw;
  } catch (const HttpHandlerCANCEL&) {
    throw;
  } catch (const DownloadInactivityTimeout&) {
    retryText.Assign(LiteralRange("DownloadInactivityTimeout"));
  } catch (const Http_err_SOCKET_START&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_START"));
  } catch (const Http_err_SOCKET_CREATE&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_CREATE"));
  } catch (const Http_err_SOCKET_CONNECT&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_CONNECT"));
  } catch (const Http_err_SOCKET_SEND&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_SEND"));
  } catch (const Http_err_SOCKET_RECEIVE&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_RECEIVE"));
  } catch (const Http_err_SHORT_RESPONSE&) {
    retryText.Assign(LiteralRange("Http_err_SHORT_RESPONSE"));
  } catch (const Http_err_SSL& e) {
    retryText.Assign(e.Text());
  } catch (const Http_err_SOCKET_WSOCK&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_WSOCK"));
  } catch (const HttpRestartableBadRangeSpecifier&) {
    failureText.Assign(LiteralRange("HttpRestartableBadRangeSpecifier"));
  } catch (const HttpRestartableServerBusy&) {
    retryText.Assign(LiteralRange("HttpRestartableServerBusy"));
  } catch (const HttpRestartableBadHttpStatus&) {
    retryText.Assign(LiteralRange("HttpRestartableBadHttpStatus"));
  } catch (const HttpRestartableBadContent&) {
    failureText.Assign(LiteralRange("HttpRestartableBadContent"));
  } catch (const HttpRestartableSizeMismatch&) {
    retryText.Assign(LiteralRange("HttpRestartableSizeMismatch"));
  } catch (const HttpRestartableHashMismatch&) {
    failureText.Assign(LiteralRange("HttpRestartableHashMismatch"));
  } catch (const HttpRestartableDiskLimitExceeded&) {
    failureText.Assign(LiteralRange("HttpRestartableDiskLimitExceeded"));
  } catch (const HttpRestartableDiskFreeExceeded&) {
    failureText.Assign(LiteralRange("HttpRestartableDiskFreeExceeded"));
  } catch (const Http_err_AuthenticationFailed&) {
    failureText.Assign(LiteralRange("Http_err_AuthenticationFailed"));
  } catch (const Http_err_PROTOCOL&) {
    failureText.Assign(LiteralRange("Http_err_PROTOCOL"));
  } catch (const Http_err_MEMORY&) {
    failureText.Assign(LiteralRange("Http_err_MEMORY"));
  } catch (const Http_err_BAD_SERVERNAME&) {
    retryText.Assign(LiteralRange("Http_err_BAD_SERVERNAME"));
  } catch (const Http_err_BAD_URL&) {
    failureText.Assign(LiteralRange("Http_err_BAD_URL"));
  } catch (const Http_err_PROXY_CONNECT&) {
    failureText.Assign(LiteralRange("Http_err_PROXY_CONNECT"));
  } catch (const HttpHandlerPAUSE&) {
    retryText.Assign(LiteralRange("HttpHandlerPAUSE"));
  } catch (const Http_err_SOCKET_TIMEOUT&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_TIMEOUT"));
  } catch (const Http_err_URL_REDIRECTION&) {
    retryText.Assign(LiteralRange("Http_err_URL_REDIRECTION"));
  } catch (const std::exception& e) {
    failureText.Assign(CStringRangeOrEmpty(e.what()));
  } catch (...) {
    retryText.Assign(LiteralRange("Unexpected communications error"));
  }
}
