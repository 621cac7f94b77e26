#pragma once

// A small PKI made once a day with the openssl command line (a copy in each test process), and helpers that build
// detached PKCS#7 signatures, revocation lists and multipart/signed messages from it.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "signing/OpenSSLHandles.h"
#include "signing/SignaturePolicies.h"

// Files of the PKI folder (PEM): root.pem/.key (CA, "CN=Signature Test Root"); leaves of root:
// signer (serial 0x2001), signer-twin (another subject, signer's key), revoked (revoked in crl.pem,
// by root), expired (2020 to 2021, no client certificate version), expired-versioned (the same with
// client certificate version 3); stranger-root and its leaf stranger (outside the PKI).
class SignatureTestPKI {
 public:
  static const SignatureTestPKI& Instance();

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  X509Ptr Certificate(const std::string& name) const;
  PrivateKeyPtr Key(const std::string& name) const;
  X509CRLPtr RevocationList(const std::string& name) const;
  // Runs a shell command in the PKI folder; its standard output. Throws when it fails.
  std::string Run(const std::string& command) const;

 private:
  SignatureTestPKI();
  std::string folder_;
};

// One SignerInfo of a signature made by SignDetached.
struct TestSigner {
  std::string certificate = {};  // PKI name
  std::string digest = {};       // OpenSSL digest name
  std::string key = {};          // PKI name of the key; the certificate's own when empty
};

struct SignOptions {
  // Each SignerInfo names every other one in a multiple-signatures attribute.
  bool crossReference = false;
  // The attributes carry the raw digest instead of its hex text.
  bool rawAttributeDigest = false;
  // Revocation lists to carry.
  std::vector<std::string> crls = {};
  // Extra certificates to carry besides the signers'.
  std::vector<std::string> certificates = {};
};

// A detached signedData over the bytes, one SignerInfo per signer, in order.
PKCS7Ptr SignDetached(const std::string& content, const std::vector<TestSigner>& signers, const SignOptions& options = {});
std::string PKCS7DER(PKCS7* pkcs7);

// The bytes of a multipart/signed message in the system's own layout, CR LF line ends (the Base64
// lines end with LF). Each signature becomes one application/x-pkcs7-signature part.
std::string AssembleSignedMessage(const std::string& canonicalContent, const std::string& micalg,
                                  const std::vector<std::string>& signatureDERs);
// The same with whole parts (headers and body) after the signed part.
std::string AssembleSignedMessageParts(const std::string& canonicalContent, const std::string& micalg,
                                       const std::vector<std::string>& parts);
// The signature part of AssembleSignedMessage with a chosen type, transfer encoding and body.
std::string SignaturePart(const std::string& contentType, const std::string& transferEncoding, const std::string& body);
std::string Base64Lines(const std::string& bytes);
std::string WithLineEnds(const std::string& text, const std::string& lineEnd);

class VerifiedSignatures;
// Reads the message with a SignedMessageMaker into the collector, then applies the policy; returns the
// signed part's lines, each followed by "\n".
std::string ReadSignedMessage(const std::string& message, VerifiedSignatures& collector,
                              SignatureAcceptancePolicy& policy);
// The text of the exception that RequireAuthorized raises, "" when it returns.
std::string VerdictText(VerifiedSignatures& collector);

// A revocation list by the issuer.
struct TestCRL {
  std::string issuer = {};                 // PKI name of the signing certificate and key
  std::string issuerNameFrom = {};         // PKI name whose subject becomes the issuer name; issuer's when empty
  std::time_t lastUpdate = 0;
  std::vector<long> revokedSerials = {};
  bool authorityKeyId = true;
  bool criticalEntryExtension = false;
  std::vector<std::string> supportingCertificates = {};  // PKI names
  int supportingExtensionCount = 1;                  // how often the extension is added when given
};
X509CRLPtr MakeCRL(const TestCRL& specText);

// A policy that trusts the given PKI certificates and accepts the chains the predicate accepts.
class TestPolicy : public PKCS7SignaturePolicy {
 public:
  using Decision = std::function<void(const SignerChain&)>;
  explicit TestPolicy(const std::vector<std::string>& trusted, Decision decision = {});
  void AuthorizeChain(const SignerChain& chain) override;

 private:
  Decision decision_;
};

// Raised by TestPolicy deciders to refuse a signer; the message names it.
OSTREL_EXCEPTION(TestRefusal, ExceptionPL);
