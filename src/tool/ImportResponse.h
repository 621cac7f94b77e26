#pragma once

#include "foundation/NullOr.h"
#include "platform/FileLocation.h"
#include "text/TextRange.h"

class Interruptor;
class ProgressReceiver;

// The folder named by -temp: an absolute text as it stands, a relative one as a single name inside
// the tool's folder (a text holding a folder separator raises IllegalFileName). Prints which
// folder it took.
FileLocation ResolveTemporaryFolder(const FileLocation& toolFolder, TextRange text);

// Unpacks the response into a work folder (in tempFolder, else the system's temporary folder) and
// moves every site archive into the server's inbox, which must exist (InboxNotFound), never
// replacing one already there; the response is deleted when every archive is in the inbox. Only
// files named "archive_" and digits (no leading zero), read whole without fault, whose first entry
// is a readable "Manifest" and whose entry names are safe to unpack are site archives: a response
// holding anything else (folders, other names, "../" names, damaged archives, bytes after an end)
// or damaged itself raises BadOstrelResponseFile before anything is moved.
// The import holds the inbox while it runs: a second one into the same inbox raises ImportRefused.
// Before the first move every archive already in the inbox is compared: with exactly the same bytes
// it was moved there by an import that was stopped and counts as moved; with other bytes the server
// has not taken it yet and ImportRefused is raised. A response without site archives moves nothing
// and is deleted.
void ImportResponse(const FileLocation& responseFile, const NullOr<FileLocation>& tempFolder,
                    ProgressReceiver& progress, Interruptor& interruptor);

// The compatibility mode's import, under the progress dialog.
void ImportResponseGui(const FileLocation& responseFile, void* owner);

// Whether the text is a site archive's "Manifest": "0", the site version and the gather address, each
// ending with LF.
bool IsSiteArchiveManifest(TextRange text);
