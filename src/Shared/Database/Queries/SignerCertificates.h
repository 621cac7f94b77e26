#pragma once

// What the server needs beside its signing certificate to sign: the certificates that support it
// (its issuer from the server's CERTIFICATES table, or the deployment's roots when the issuer is a
// built-in root), its private key file and its server ID.

#include <cstdint>

#include "foundation/Exception.h"
#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

class DatabaseConnection;
class FileLocation;

// A private key file kept in the clear that users other than its owner may read.
class KeyFileNotPrivate : public ExceptionPL {
 public:
  explicit KeyFileNotPrivate(TextRange file);
};

// Looks the certificate's issuer up in CERTIFICATES by its subject text. The first row whose
// certificate really has the issuer's name decides: a built-in root releases the list (it becomes
// null), any other certificate is appended. Without such a row the list stays as it was.
void AddIssuerFromCertificatesTable(DatabaseConnection& connection, X509* certificate, X509StackPtr& list);

// The certificate's issuer from CERTIFICATES (an empty list when the table does not hold it), or
// the deployment root certificates when the issuer is a built-in root.
X509StackPtr BuildSupportingCertificates(DatabaseConnection& connection, X509* certificate);

// A list of the certificate itself, or the deployment root certificates when it is a built-in root.
X509StackPtr GetCertificateOrSiteCertificates(DatabaseConnection& connection, X509* certificate);

// The PEM private key of the file (without pass phrase). With `isProtected` the file holds the key
// sealed with the machine key and is opened first; without, the plain file must be readable by its
// owner alone (KeyFileNotPrivate otherwise). The key's bytes are wiped from memory once read.
PrivateKeyPtr LoadProtectedPrivateKey(const FileLocation& location, bool isProtected);

// ServerID of DBINFO, one unsigned byte; NothingReturnedFromQuery when DBINFO is empty.
std::uint8_t GetServerID(DatabaseConnection& connection);
