#pragma once

#include "foundation/Cancellation.h"
#include "foundation/NullOr.h"
#include "platform/FileLocation.h"

// What becomes of a response that a new one replaces.
enum class ReplacedResponse {
  Dropped,
  // Kept beside it under a name never written over ("{name}.bak", then "{name}.1.bak", "{name}.2.bak",
  // ...; ascending numbers are oldest first), and the console names every kept one: a response of
  // the site-list road may hold sites the history already counts as gathered, which no later run
  // gathers again. When it cannot be kept, the new response does not replace it.
  KeptAsBackup,
  // Kept as above unless it is the exchange's own earlier response, which the new request
  // supersedes: a response that a site-list run wrote, or any other, is never dropped by an
  // exchange. The exchange knows its own by a note beside it ("{name}.exchanged": the size and
  // SHA-256 of the response it wrote last); a note that is missing or does not match keeps it.
  KeptUnlessExchanged,
};

// Raises ResponseNameTaken when the response's name holds anything but a regular file (a symbolic
// link, a folder, a pipe or device): no response is written over it or through it. Nothing there,
// or a regular file, passes.
void CheckResponseLocation(const FileLocation& responseFile);

// Packs every item directly inside the work folder (the gathered site archives) into an archive
// built in a temporary file (in tempFolder, else the system's temporary folder) that then replaces
// the response file in one rename. An earlier response stays until then: a failed, stopped or killed
// run leaves it as it was, and a kept name this run gave it is taken back (or named). A stop that the
// interruptor reports once the response is packed ends the run before the earlier one is touched.
void CreateResponseFile(const FileLocation& workFolder, const FileLocation& responseFile,
                        const NullOr<FileLocation>& tempFolder, bool verbose,
                        ReplacedResponse replaced = ReplacedResponse::Dropped,
                        Interruptor& interruptor = NullInterruptor());

// The same without the lines that announce the response.
void CreateResponseFileQuietly(const FileLocation& workFolder, const FileLocation& responseFile,
                               const NullOr<FileLocation>& tempFolder,
                               ReplacedResponse replaced = ReplacedResponse::Dropped,
                               Interruptor& interruptor = NullInterruptor());
