#pragma once

// The management server's own signing credentials, for what the server generates itself: the
// private key sealed in the file "EncryptedServerSigningKey" of the server storage folder, the
// signing certificate in the admin field "ServerSigningCertificate_" followed by the server ID, and
// the signer list that says which certificate signs with which digest.

#include <cstdint>
#include <vector>

#include "platform/FileLocation.h"
#include "signing/OpenSSLHandles.h"
#include "signing/SignedMessageWriter.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;

// "Encrypted" followed by the name, in the server storage folder (MissingRegistrySetting when the
// storage path is not set; the name is checked as one file name).
FileLocation ProtectedKeyLocation(TextRange name);
FileLocation ServerSigningKeyLocation();
// The server's private key: the sealed file read, opened with the machine key and read as PEM.
PrivateKeyPtr LoadServerSigningKey(const FileLocation& location);

// "ServerSigningCertificate_" and the server ID in decimal.
AutoUString<UTF8> ServerSigningCertificateFieldName(std::uint8_t serverID);

// True when the key file exists and the live certificate field does. Without a key file the
// database is not asked; the key file is never opened.
bool HasServerSigningCredentials(DatabaseConnection& connection);

// The first certificate of the certificate field: of its live row, or of any row with
// `includeDeleted`. NoSuchAdminFieldException when there is none.
X509Ptr ReadServerSigningCertificate(DatabaseConnection& connection, bool includeDeleted);

// The certificates of the live certificate field that a deployment root certificate issued, in
// their order; empty when the field is missing or empty.
X509StackPtr ReadServerSigningCertificateList(DatabaseConnection& connection);

// The certificates to sign with the server key: the certificate field's list when it leads with a
// certificate of the same public key, else the certificate alone; for a built-in root the deployment
// root certificates.
X509StackPtr GetSigningCertificates(DatabaseConnection& connection, X509* certificate);

// The signers for the certificate: with one certificate it signs with SHA-384 and SHA-256; with
// several, the first signs with SHA-384 and each further one with SHA-256. The certificates the
// signers borrow go into `certificates` (replacing what it held), which must outlive them.
std::vector<Signer> MakeSigners(DatabaseConnection& connection, X509* certificate, X509StackPtr& certificates);
