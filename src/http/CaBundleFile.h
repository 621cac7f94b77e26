#pragma once

#include "foundation/Exception.h"

class FileLocation;

// The certificate file given with -cacert cannot serve as the CA bundle; the message names the file
// and says why.
OSTREL_EXCEPTION(UnusableCaBundle, ExceptionPL);

// Checks, before any connection, that the CA bundle exists, is a file that can be read and holds at
// least one certificate as the TLS library loads the bundle for every HTTPS connection (a damaged
// PEM block makes it refuse the whole file). Otherwise every HTTPS request of the run would fail
// on its own, or verify against a store the operator did not choose.
void CheckCaBundleFile(const FileLocation& file);
