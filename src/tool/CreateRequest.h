#pragma once

#include "text/AutoUString.h"

class FileLocation;
class Interruptor;
class ProgressReceiver;
struct OstrelRequest;
class DatabaseConnection;

// Reads the server's sites, web-console sites and facts from its database and writes
// "OstrelRequest.xml" into the target folder (through a temporary file that replaces it only when
// complete), then the tool's companion files beside it. A missing target folder is made once the
// server's sites have been read, never before. The connection is closed and completion
// reported however it ends.
void CreateRequestFile(const FileLocation& target, ProgressReceiver& progress, Interruptor& interruptor);

// Fills the request from an open connection: the content sites (site ID above 0, the repository
// site left out) and the web-console sites with the versions the server holds, and the four facts.
void ReadServerRequest(DatabaseConnection& connection, OstrelRequest& request);

// Puts beside the request what the tool needs on the other computer: its own program file, its trust
// file "ostrel-trust.pem", "ca-bundle.crt" (from the tool's "Reference" folder) and the FIPS module
// files (from its "FIPSModules/x86" folder). A file already there is never replaced; a missing one is
// copied. All but the program file are optional beside the tool: one the tool's folder lacks is not
// copied, and the debug log names it.
void CopyToolFiles(const FileLocation& target);

// "WINVER {major}.{minor}.{build} {machine}" of the running kernel (0 for a number it lacks) and
// the machine architecture uname reports.
AutoUString<UTF8> ServerOsDescription();

// The compatibility mode's creation of a request, under the progress dialog. Started from the
// server's own folder it explains the request road and asks for a folder; from anywhere else it
// writes beside the tool.
void CreateRequestGui(void* owner);
