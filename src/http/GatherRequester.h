#pragma once

// The HTTPS modes of the gather requests (HTTPRequester::Get, GetToFile and GatherWithFallback,
// declared with HTTPRequester) and the process-wide record of sites whose HTTPS request failed,
// which makes each site's failure a critical log line once per hour and a debug line otherwise.

#include "text/TextRange.h"

namespace gather {

// Adds the site name, emptying the set first when it was last emptied more than an hour ago;
// true when the name was not there yet.
bool NoteFailedHTTPSSite(TextRange siteName);
void ResetFailedHTTPSSitesForTests();

// Whether a failure of the HTTPS attempt (the exception being handled) means that HTTPS could not
// be reached at all, as opposed to a certificate, TLS verification or HTTP failure. Only inside a
// catch handler.
bool HTTPSCouldNotConnect();

}  // namespace gather
