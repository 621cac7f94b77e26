/*
 * These tests check that the start-up registrations leave the exception catcher list starting with
 * a fixed sequence of catchers, one per exception class, and that running them again changes
 * nothing. Catchers are compared as function pointers to CatchCurrentExceptionAs instantiations. A
 * throw-and-capture helper shows that the order decides which class a captured exception keeps.
 * The last test checks the starting values of the Winsock state, the TLS cipher list and the
 * default site addresses.
 */
#include <gtest/gtest.h>

#include <exception>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/CaughtException.h"
#include "history/DefaultSiteAddresses.h"
#include "http/HttpErrors.h"
#include "http/SocketHttpClient.h"
#include "http/URLMonRequestSender.h"
#include "platform/Sockets.h"
#include "platform/FileErrors.h"
#include "platform/WindowsError.h"
#include "platform/WinsockStart.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "tool/StartupRegistrations.h"

namespace {

// Each instantiation of CatchCurrentExceptionAs has one address, so equal pointers mean the same
// class's catcher.
template <class T>
ExceptionCatcher CatcherOf() {
  return &CatchCurrentExceptionAs<T>;
}

// The test program's main ran the start-up registrations before any test, as the tool's main does.
TEST(StartupRegistrationsTest, CatchersAreRegisteredFirstInTheirFixedOrder) {
  // The order matters: a class must come after the classes it derives from, or capture would stop
  // at the base.
  const std::vector<ExceptionCatcher> expected = {
      CatcherOf<std::exception>(),
      CatcherOf<ExceptionPL>(),
      CatcherOf<Http_err_AuthenticationFailed>(),
      CatcherOf<Http_err_PROTOCOL>(),
      CatcherOf<Http_err_BAD_SERVERNAME>(),
      CatcherOf<Http_err_SOCKET_START>(),
      CatcherOf<Http_err_SOCKET_CREATE>(),
      CatcherOf<Http_err_SOCKET_CONNECT>(),
      CatcherOf<Http_err_SOCKET_SEND>(),
      CatcherOf<Http_err_SOCKET_RECEIVE>(),
      CatcherOf<Http_err_SHORT_RESPONSE>(),
      CatcherOf<Http_err_SSL>(),
      CatcherOf<Http_err_PROXY_CONNECT>(),
      CatcherOf<Http_err_SOCKET_WSOCK>(),
      CatcherOf<Http_err_SOCKET_TIMEOUT>(),
      CatcherOf<Http_err_BAD_URL>(),
      CatcherOf<Http_err_MEMORY>(),
      CatcherOf<DownloadInactivityTimeout>(),
      CatcherOf<FileIOError>(),
      CatcherOf<FormatError>(),
      CatcherOf<BadFileNameError>(),
      CatcherOf<DirectoryFoundError>(),
      CatcherOf<DirectoryNotFoundError>(),
      CatcherOf<DiskFullError>(),
      CatcherOf<EndOfFileError>(),
      CatcherOf<FileBusyError>(),
      CatcherOf<FileCopyError>(),
      CatcherOf<FileFoundError>(),
      CatcherOf<FileLockError>(),
      CatcherOf<FileMoveError>(),
      CatcherOf<FileNotFoundError>(),
      CatcherOf<FilePermissionError>(),
      CatcherOf<FileSeekError>(),
      CatcherOf<HttpHandlerKilled>(),
      CatcherOf<HttpHandlerCANCEL>(),
      CatcherOf<HttpHandlerPAUSE>(),
      CatcherOf<HttpRestartableHashMismatch>(),
      CatcherOf<HttpRestartableBadContent>(),
      CatcherOf<HttpRestartableBadHttpStatus>(),
      CatcherOf<HttpRestartableServerBusy>(),
      CatcherOf<HttpRestartableSizeMismatch>(),
      CatcherOf<HttpRestartableBadRangeSpecifier>(),
      CatcherOf<HttpRestartableDiskLimitExceeded>(),
      CatcherOf<HttpRestartableDiskFreeExceeded>(),
      CatcherOf<Http_err_URL_REDIRECTION>(),
      CatcherOf<Http_err_CHUNKED_TRANSFER>(),
      CatcherOf<SocketError>(),
      CatcherOf<SocketAddrInUse>(),
      CatcherOf<SocketBusyError>(),
      CatcherOf<SocketFileLimit>(),
      CatcherOf<URLMonError>(),
      CatcherOf<PKCS7SignatureVerifyFailed>(),
      CatcherOf<StopRequest>(),
      CatcherOf<Windows::Error>(),
  };
  const std::vector<ExceptionCatcher> listed = ExceptionCatcherList::Instance().Catchers();
  // Asserting first keeps the index below listed's end; entries after the expected ones are
  // allowed.
  ASSERT_GE(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // On failure, SCOPED_TRACE reports the position of the mismatch.
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i], expected[i]);
  }

  // A second run adds nothing and moves nothing.
  StartupRegistrations();
  // Both entry points run a second time, so any catcher they append again would lengthen or
  // reorder the list.
  RegisterStartupExceptionCatchers();
  // The whole vector is compared, so one duplicate changes the size and fails.
  EXPECT_EQ(ExceptionCatcherList::Instance().Catchers(), listed);
}

// Throws a copy of raised by its static type, captures it, and returns the type the capture holds.
template <class Raised>
const std::type_info& HeldTypeAfterCapture(const Raised& raised) {
  try {
    throw raised;
  } catch (...) {
    // The catch-all is needed because the capture works on the exception currently being handled.
    return CaptureCurrentException()->HeldType();
  }
}

TEST(StartupRegistrationsTest, TheOrderDecidesWhichClassComesBack) {
  // Each class registered after its bases comes back as itself; unregistered ones as their base.
  EXPECT_EQ(HeldTypeAfterCapture(HttpRestartableServerBusy()), typeid(HttpRestartableServerBusy));
  EXPECT_EQ(HeldTypeAfterCapture(FileNotFoundError()), typeid(FileNotFoundError));
  // UserCancelled has no catcher of its own, so the capture falls back to StopRequest's catcher.
  EXPECT_EQ(HeldTypeAfterCapture(UserCancelled()), typeid(StopRequest));
  EXPECT_EQ(HeldTypeAfterCapture(Windows::Error(5)), typeid(Windows::Error));
  // ExceptionPL comes second in the list, right after std::exception, so it keeps its own class
  // rather than std::exception.
  EXPECT_EQ(HeldTypeAfterCapture(ExceptionPL(LiteralRange("m"))), typeid(ExceptionPL));
}

TEST(StartupRegistrationsTest, ConstantsExistWithTheirStartingValues) {
  const WinsockState& sockets = TheWinsockState();
  EXPECT_EQ(sockets.startupCount, 0);  // made without starting
  EXPECT_EQ(TLSCipherList(), kDefaultTLSCipherList);
  const DefaultSiteAddressSet& sites = DefaultSiteAddresses();
  // The addresses are visited through pointers, so no AutoUString is copied.
  for (const AutoUString<UTF8>* address : {&sites.supportSiteGather, &sites.webUICommonSiteGather, &sites.webUISiteList}) {
    SCOPED_TRACE(std::string(address->View()));
    // Every default address must lie under the reserved .invalid domain, which never resolves to a
    // real host.
    EXPECT_NE(address->View().find(".invalid/"), std::string_view::npos);
  }
}

}  // namespace
