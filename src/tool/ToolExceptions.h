#pragma once

#include "foundation/Exception.h"
#include "text/AutoUString.h"

// The tool's own failures. The classes with a message copy the UTF-8 text they are given.

// The cache folder that a cache operation needs is missing.
OSTREL_EXCEPTION(CacheNotFound, ExceptionPL);
// The cache folder's volume cannot hold the files to download.
OSTREL_EXCEPTION(NotEnoughSpace, ExceptionPL);
// A response was written, but some sites could not be gathered; it crosses from the worker thread
// of the compatibility mode to its main thread with its type intact.
OSTREL_EXCEPTION(GatherRequestCompletedWithFailures, ExceptionPL);
// An exchange in which every site failed: no response was written and the request is kept. The
// message lists every site with its reason.
OSTREL_EXCEPTION(NoSiteGathered, ExceptionPL);
// The -proxy text is not of the form [user:password@]host[:port]. Carries no message, so its text
// is its type name.
class InvalidProxyFormat : public DebuggableException {};

// An operation that this build of the tool does not carry yet; the message names it.
OSTREL_EXCEPTION(OperationNotAvailable, ExceptionPL);

// Raises OperationNotAvailable for the operation named (as the operator knows it, e.g.
// "Import of a response (-run)").
[[noreturn]] void RaiseOperationNotAvailable(const char* operation);

// Makes GatherRequestCompletedWithFailures and NoSiteGathered capturable on a worker thread and raised again on the
// joining thread with its own type. Runs the registration once however often it is called.
void RegisterToolExceptionCatchers();

// The import refused to start (nothing was moved) or to go on (a full or read-only folder stopped its
// moves); the message is one line that says what is wrong and what was kept.
OSTREL_EXCEPTION(ImportRefused, ExceptionPL);
// A response that holds entries other than sound site archives ("archive_" and digits, read whole
// without fault, whose first entry is a readable "Manifest"), or that is damaged itself; nothing of
// it was imported.
OSTREL_EXCEPTION(BadOstrelResponseFile, ImportRefused);
// The server's inbox folder is missing.
OSTREL_EXCEPTION(InboxNotFound, ImportRefused);

// The response that a new one replaces could not be kept beside it; the message says why.
OSTREL_EXCEPTION(ResponseNotKept, ExceptionPL);
// The response's name holds something other than a regular file (a symbolic link, a folder, a pipe):
// no response is written there. The message names it and what it is.
OSTREL_EXCEPTION(ResponseNameTaken, ExceptionPL);

// An operation that did not start, before it touched anything: its one line says why.
OSTREL_EXCEPTION(StartRefused, ExceptionPL);
// The tool's folder takes no file, and the operation would write there.
OSTREL_EXCEPTION(ToolFolderNotWritable, StartRefused);
// The server's settings file exists but cannot serve (unreadable, not a regular file, no header
// line): a start-up failure of the server roads. The message names the file and why.
OSTREL_EXCEPTION(UnusableSettingsFile, StartRefused);
// Raises UnusableSettingsFile when the machine's settings file is there but cannot serve. A missing
// file is an empty registry, named when the database it would have named cannot be opened.
void CheckServerSettingsFile();

// The text of the exception in flight (DescribeCurrentException) as the console shows it: passwords
// masked, the control characters of outside text it quotes escaped, the tool's own line ends kept.
AutoUString<UTF8> ShownCurrentException();
