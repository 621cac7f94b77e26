#pragma once

// The management server's signing material in one value: its signing certificate with the private
// key and the issuer chain, and the certificates that the deployment masthead makes trusted. Signed
// admin fields and signed rows are checked against it, and what the server generates is signed
// with it.

#include "signing/OpenSSLHandles.h"

class DatabaseConnection;
class FileLocation;
class Masthead;

class SigningCredentials {
 public:
  // Nothing loaded: every member null and the use flag off, so signed data is read as stored.
  SigningCredentials();
  // The server's credentials: the certificate of the live field "ServerSigningCertificate_<ID>"
  // (NoSuchAdminFieldException without it), its supporting certificates from the server database,
  // the key of the sealed key file and the trusted certificates of the masthead.
  SigningCredentials(DatabaseConnection& connection, const FileLocation& keyFile, const Masthead& masthead);
  // Copies of the given chain, certificate and key (the caller keeps its own) and the trusted
  // certificates of the masthead.
  SigningCredentials(stack_st_X509* chain, X509* certificate, EVP_PKEY* privateKey, const Masthead& masthead);
  SigningCredentials(const SigningCredentials& other);
  SigningCredentials& operator=(const SigningCredentials& other);
  ~SigningCredentials();

  stack_st_X509* Chain() const { return chain_.get(); }
  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* PrivateKey() const { return privateKey_.get(); }
  // True when the record holds loaded credentials: signed data is then checked against them.
  bool UseFlag() const { return use_; }
  stack_st_X509* Trusted() const { return trusted_.get(); }

 private:
  X509StackPtr chain_;
  X509Ptr certificate_;
  PrivateKeyPtr privateKey_;
  bool use_ = false;
  X509StackPtr trusted_;
};

// For each authorized signer chain of the masthead, in its order: its last, second-to-last and
// third-to-last certificates (root, registrar, site certificate). Positions a short chain lacks
// are skipped.
X509StackPtr TrustedCertificatesOfMasthead(const Masthead& masthead);
