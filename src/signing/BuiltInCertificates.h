#pragma once

#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "platform/FileLocation.h"
#include "signing/OpenSSLHandles.h"

// The trust anchors the tool verifies signed content against. They are not compiled in: operators
// install their own in a PEM file beside the program (kTrustFileName), or name another file in the
// environment variable OSTREL_TRUST_FILE. A line "ostrel-role: NAME" anywhere between the previous
// certificate and a certificate's BEGIN line gives that certificate a role (registrar or root).
inline constexpr char kTrustFileName[] = "ostrel-trust.pem";
inline constexpr char kTrustFileVariable[] = "OSTREL_TRUST_FILE";

// The trust file is too large, holds something that is no certificate or an unknown role, or (when
// named by the environment, or present and unreadable) cannot be read. The message names the file and
// the certificate concerned.
OSTREL_EXCEPTION(TrustFileError, ExceptionPL);

struct BuiltInCertificateSet {
  FileLocation source;                      // the file they came from; empty when none was installed
  std::vector<std::string> base64;          // each certificate's DER in Base64, on one line
  std::vector<X509Ptr> certificates;        // the same certificates, decoded
  std::vector<std::string> roles;           // each certificate's "ostrel-role:" label, or empty
  std::vector<std::size_t> lines;           // each certificate's BEGIN line in the file, from 1
};

// Gives the labelled certificates their roles: SHA1Registrar, SHA256Registrar, SHA384Registrar,
// SHA256Root or SHA384Root. An unknown label raises TrustFileError.
void InstallCertificateRoles(const BuiltInCertificateSet& set);

// Read once, at start-up. A missing default file gives an empty set: nothing verifies until an
// operator installs anchors, which is the safe way to fail.
const BuiltInCertificateSet& BuiltInCertificates();

// The file the anchors are read from: OSTREL_TRUST_FILE when set and not empty, else kTrustFileName
// in the program's folder.
FileLocation TrustFileLocation(bool& fromEnvironment);
// Reads a trust file. Raises TrustFileError; a file that cannot be read raises its file error
// (FileNotFoundError when it is missing).
BuiltInCertificateSet ReadTrustFile(const FileLocation& location);
