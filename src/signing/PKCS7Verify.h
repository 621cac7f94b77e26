#pragma once

// The collector of the detached PKCS#7 signatures of one signed message, the exceptions of signature
// verification, the multiple-signatures attribute and the signed-attribute stacks.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CaughtException.h"
#include "foundation/Exception.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLHandles.h"
#include "signing/SignaturePolicies.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class HashSet;
struct stack_st_X509_ATTRIBUTE;

// No verified signer was authorized. May hold the last failure met on the way as its cause; its text
// is the type-name text, then " (", the cause's text and ")".
class NoAuthorizedSignature : public DebuggableException {
 public:
  NoAuthorizedSignature() = default;
  explicit NoAuthorizedSignature(std::unique_ptr<CaughtException> cause) : cause_(std::move(cause)) {}

  const char* what() const noexcept override;
  TextRange Text() const override;
  // The captured failure, or null; its Rethrow raises it in its own type.
  const CaughtException* Cause() const { return cause_.get(); }

 private:
  std::shared_ptr<const CaughtException> cause_;  // shared: copies of the exception keep it
  mutable AutoUString<UTF8> text_;
  mutable std::string ansiText_;
};

OSTREL_EXCEPTION(NoVerifiedSignature, NoAuthorizedSignature);
OSTREL_EXCEPTION(NotASignedMessage, NoVerifiedSignature);

// A SignerInfo's digest is not one the process accepts for signatures.
class NoAuthorizedDigestAlgorithm : public DebuggableException {
 public:
  explicit NoAuthorizedDigestAlgorithm(TextRange digestName);
  NoAuthorizedDigestAlgorithm(const NoAuthorizedDigestAlgorithm& other)
      : DebuggableException(other), message_(other.message_) {}

  const char* what() const noexcept override;
  TextRange Text() const override { return message_.Range_(); }

 private:
  AutoUString<UTF8> message_;
  mutable std::string ansiText_;
};

// Registers the cross-thread capture of the verification failures that keep their type (the
// start-up registrations have already placed PKCS7SignatureVerifyFailed).
void RegisterSignatureExceptionTypes();

// The signed-data objects of one message, the certificates that help to build chains, the signers
// whose signatures verified, the chains a policy authorized and the last failure met on the way.
// Verification and policy application never raise; RequireAuthorized gives the verdict.
class VerifiedSignatures {
 public:
  VerifiedSignatures();
  // Duplicates the objects and stacks and points the copied signers into the copy. The recorded
  // failure stays behind.
  VerifiedSignatures(const VerifiedSignatures& other);
  VerifiedSignatures& operator=(const VerifiedSignatures&) = delete;
  ~VerifiedSignatures();

  // Keeps a detached signedData object after handing its revocation lists to the process-wide
  // registry; drops any other object.
  void AddPKCS7(PKCS7Ptr pkcs7);
  void AddUntrustedCertificates(stack_st_X509* certificates);
  // Forgets the objects, signers and chains; the untrusted certificates and the recorded failure stay.
  void Clear();
  // Checks every SignerInfo against the digests of the signed bytes.
  void Verify(const HashSet& digests);
  // Asks a PKCS#7 policy to authorize each verified signer; any other policy changes nothing.
  void ApplyPolicy(SignatureAcceptancePolicy& policy);
  // The number of verified signers when at least one chain was authorized. Otherwise raises
  // NoAuthorizedSignature with the recorded failure (which moves into it), else NoVerifiedSignature
  // when nothing verified, else NoAuthorizedSignature.
  std::size_t RequireAuthorized();

  std::size_t SignedDataCount() const { return signedData_.size(); }
  PKCS7* SignedData(std::size_t index) const { return signedData_[index].get(); }
  stack_st_X509* UntrustedCertificates() const { return untrusted_.get(); }
  const std::vector<VerifiedSigner>& Signers() const { return signers_; }
  std::size_t AuthorizedChainCount() const { return authorized_.size(); }
  stack_st_X509* AuthorizedChain(std::size_t index) const { return authorized_[index].get(); }
  const CaughtException* RecordedError() const { return error_.get(); }

 private:
  // Where a signer lies, so that a copy can point its own signers at its own objects.
  struct SignerPlace {
    std::size_t object;
    int signerInfo;
    int stack;  // index into combined_, or -1 for the untrusted stack, -2 for the object's own
    int certificate;
  };

  void VerifySigner(PKCS7* pkcs7, PKCS7_SIGNER_INFO* signerInfo, X509* certificate, stack_st_X509* candidates,
                    const HashSet& digests, const SignerPlace& place);
  void Record(std::unique_ptr<CaughtException> error);

  std::vector<PKCS7Ptr> signedData_;
  X509StackPtr untrusted_;
  std::vector<X509StackPtr> combined_;
  std::vector<VerifiedSigner> signers_;
  std::vector<SignerPlace> places_;
  std::vector<X509StackPtr> authorized_;
  std::unique_ptr<CaughtException> error_;
};

// Checks the multiple-signatures attributes of one SignerInfo against its siblings in the object:
// an attribute whose body digest is allowed must name a sibling of the same subject whose signed
// attributes have the stated digest. VerifyMultiSignaturesFailed when one does not.
void CheckMultipleSignatures(PKCS7_SIGNER_INFO* signerInfo, PKCS7* pkcs7, stack_st_X509* candidates,
                             const std::vector<int>& allowedBodyDigests);

// A decoded multiple-signatures value: the body digest and signature algorithm of the sibling, and
// the digest (algorithm and lower-case hex text) of its signed attributes.
struct MultipleSignaturesValue {
  int bodyHashNid = 0;
  int signatureNid = 0;
  int attributesHashNid = 0;
  std::string attributesHash;
};
// DeserializePKCS7MultipleSignaturesAttributeFailed for bytes that are not one well-formed value.
MultipleSignaturesValue DecodeMultipleSignaturesValue(TextRange der);

// Signed-attribute stacks.
void FreeAttributeStack(stack_st_X509_ATTRIBUTE* stack) noexcept;
void FreeAttribute(X509_ATTRIBUTE* attribute) noexcept;
using AttributeStackPtr = std::unique_ptr<stack_st_X509_ATTRIBUTE, FreeWith<&FreeAttributeStack>>;
AttributeStackPtr NewAttributeStack();
// Takes the attribute; releases it when the push fails.
void PushAttribute(stack_st_X509_ATTRIBUTE* stack, X509AttributePtr attribute);
X509AttributePtr DuplicateAttribute(X509_ATTRIBUTE* attribute);
// The DER of the stack as a SET OF attributes in DER order, as signatures cover them.
std::vector<unsigned char> EncodeAttributeStack(stack_st_X509_ATTRIBUTE* stack);
