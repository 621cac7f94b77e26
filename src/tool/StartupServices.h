#pragma once

#include <cstdint>

#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The services of other subsystems that the program entry starts and stops. Each is one call here,
// so the entry reads the same whether a service is part of this build or not; a service that is
// not part of it yet does nothing, and the comment at its definition says so.

// The IANA name of the deployment's text encoding on this machine.
AutoUString<UTF8> DeploymentEncodingName();

// Replaces the process-wide TLS cipher list (the -tlscipherlist value, already checked).
void ReplaceTLSCipherList(TextRange cipherList);

// The logging hub's writer thread.
void StartLogManager();
void StopLogManager();

// The XML library, counted: one start, one shutdown per run.
void StartXmlLibrary();
void StopXmlLibrary();

// The debug log file's writer: "critical" always; with the verbose flag also "debug" and the
// category "database". Registered with the logging hub until RemoveDebugLogWriter.
void AddDebugLogWriter(const FileLocation& file, bool verbose);
void RemoveDebugLogWriter();

// The TLS library; mode 2 is the FIPS provider, 0 the default one.
void StartTLSLibrary(std::int32_t mode);

// The version text of the libcurl that is loaded.
AutoUString<UTF8> LoadedCurlVersion();
