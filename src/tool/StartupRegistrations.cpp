#include "tool/StartupRegistrations.h"

#include <cstdio>
#include <exception>

#include "Shared/Database/Queries/DatabaseVersion.h"
#include "Shared/Database/Queries/ExternalObjects.h"
#include "Shared/Store/TovrelDigestReader.h"
#include "foundation/Cancellation.h"
#include "foundation/CaughtException.h"
#include "foundation/DateTime.h"
#include "foundation/IntervalExpression.h"
#include "foundation/TimeExpression.h"
#include "history/DefaultSiteAddresses.h"
#include "http/HttpErrors.h"
#include "http/SocketHttpClient.h"
#include "http/URLMonRequestSender.h"
#include "platform/Sockets.h"
#include "platform/DeploymentEncoding.h"
#include "platform/FileErrors.h"
#include "platform/WindowsError.h"
#include "platform/WinsockStart.h"
#include "signing/BuiltInCertificates.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/VerifySSLParameters.h"
#include "text/CharacterSets.h"
#include "text/CompressedText.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"

void RegisterStartupExceptionCatchers() {
  RegisterExceptionCatcher(&CatchCurrentExceptionAs<std::exception>);
  RegisterExceptionType<ExceptionPL>();

  RegisterExceptionType<Http_err_AuthenticationFailed>();
  RegisterExceptionType<Http_err_PROTOCOL>();
  RegisterExceptionType<Http_err_BAD_SERVERNAME>();
  RegisterExceptionType<Http_err_SOCKET_START>();
  RegisterExceptionType<Http_err_SOCKET_CREATE>();
  RegisterExceptionType<Http_err_SOCKET_CONNECT>();
  RegisterExceptionType<Http_err_SOCKET_SEND>();
  RegisterExceptionType<Http_err_SOCKET_RECEIVE>();
  RegisterExceptionType<Http_err_SHORT_RESPONSE>();
  RegisterExceptionType<Http_err_SSL>();
  RegisterExceptionType<Http_err_PROXY_CONNECT>();
  RegisterExceptionType<Http_err_SOCKET_WSOCK>();
  RegisterExceptionType<Http_err_SOCKET_TIMEOUT>();
  RegisterExceptionType<Http_err_BAD_URL>();
  RegisterExceptionType<Http_err_MEMORY>();
  RegisterExceptionType<DownloadInactivityTimeout>();

  RegisterExceptionType<FileIOError>();
  RegisterExceptionType<FormatError>();
  RegisterExceptionType<BadFileNameError>();
  RegisterExceptionType<DirectoryFoundError>();
  RegisterExceptionType<DirectoryNotFoundError>();
  RegisterExceptionType<DiskFullError>();
  RegisterExceptionType<EndOfFileError>();
  RegisterExceptionType<FileBusyError>();
  RegisterExceptionType<FileCopyError>();
  RegisterExceptionType<FileFoundError>();
  RegisterExceptionType<FileLockError>();
  RegisterExceptionType<FileMoveError>();
  RegisterExceptionType<FileNotFoundError>();
  RegisterExceptionType<FilePermissionError>();
  RegisterExceptionType<FileSeekError>();

  RegisterExceptionType<HttpHandlerKilled>();
  RegisterExceptionType<HttpHandlerCANCEL>();
  RegisterExceptionType<HttpHandlerPAUSE>();

  // The base HttpRestartableBadHttpStatus comes before its subclass HttpRestartableServerBusy.
  RegisterExceptionType<HttpRestartableHashMismatch>();
  RegisterExceptionType<HttpRestartableBadContent>();
  RegisterExceptionType<HttpRestartableBadHttpStatus>();
  RegisterExceptionType<HttpRestartableServerBusy>();
  RegisterExceptionType<HttpRestartableSizeMismatch>();
  RegisterExceptionType<HttpRestartableBadRangeSpecifier>();
  RegisterExceptionType<HttpRestartableDiskLimitExceeded>();
  RegisterExceptionType<HttpRestartableDiskFreeExceeded>();

  RegisterExceptionType<Http_err_URL_REDIRECTION>();
  RegisterExceptionType<Http_err_CHUNKED_TRANSFER>();
  RegisterExceptionType<SocketError>();
  RegisterExceptionType<SocketAddrInUse>();
  RegisterExceptionType<SocketBusyError>();
  RegisterExceptionType<SocketFileLimit>();
  RegisterExceptionType<URLMonError>();
}

namespace {

// Catchers of classes whose registration the start-up makes after its other early steps.
void RegisterLateStartupExceptionCatchers() {
  RegisterExceptionType<PKCS7SignatureVerifyFailed>();
  RegisterExceptionType<StopRequest>();
  RegisterExceptionType<Windows::Error>();
}

}  // namespace

ThreadLocalPtr<std::string, DoNotDispose>& PerThreadNarrowString() {
  static ThreadLocalPtr<std::string, DoNotDispose> slot;
  return slot;
}

ThreadLocalPtr<VerifySSLParameters, DisposeByDeleting>& PerThreadVerifySSLParameters() {
  static ThreadLocalPtr<VerifySSLParameters, DisposeByDeleting> slot;
  return slot;
}

void StartupRegistrations() {
  static const bool done = [] {
    RegisterStartupExceptionCatchers();

    // Foundation: the performance clock's first reading, the lexers' rule tables, the null objects.
    (void)PerformanceClockNow();
    (void)TimeDateTimeGrammar();
    (void)TimeReservedWords();
    (void)IntervalGrammar();
    (void)IntervalReservedWords();
    (void)NullInterruptor();
    (void)TheIgnoreProgressReceiver();
    // Per-thread values: disposed of at the end of every thread the system starts.
    RegisterThreadExitCallback(&RunPerThreadObjects);
    (void)PerThreadNarrowString();
    (void)PerThreadVerifySSLParameters();

    // Text: the null stream objects and the lock table of the compressed texts. The process-wide
    // encodings start as US-ASCII, US-ASCII and UTF-8 until the program entry sets the deployment's.
    (void)NullDataReceiver();
    (void)NullDataReader();
    (void)NullDataFilter::Instance();
    (void)GetObjectLockTable();
    (void)DeploymentTextEncoding();

    // Networking: the socket-system record, made without starting anything.
    (void)TheWinsockState();
    // Signed content: the default TLS cipher list and the built-in trust anchors.
    (void)TLSCipherList();
    (void)SupportedDigestAlgorithms::Instance();
    (void)IgnoreReceiverInstance();
    InstallCertificateRoles(BuiltInCertificates());
    // The deployment encoding asks the action site's masthead first.
    InstallMastheadEncodingReader(&DeploymentMastheadEncoding);
    // History: the default addresses of the built-in sites.
    (void)DefaultSiteAddresses();
    // Server database: the schema version this tool was built for.
    (void)RequiredDatabaseVersion();
    // Content read with a database connection goes into the external object tables, verified only.
    InstallExternalObjectWriter(&WriteVerifiedExternalObject);

    RegisterLateStartupExceptionCatchers();
    return true;
  }();
  (void)done;
}

bool RunStartupRegistrations() {
  try {
    StartupRegistrations();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
  } catch (...) {
    std::fputs("ERROR: start-up failed\n", stderr);
  }
  return false;
}
