#pragma once

// Readers of S/MIME multipart/signed messages: the verifying reader, which passes the signed part on
// while digesting it with every announced algorithm and collects the detached PKCS#7 signatures; the
// readers of a signature part; the splitter factory for signed parts nested in other messages; and a
// splitter that hands the two parts over without any digest or signature work.

#include <cstdint>

#include "foundation/GrowableBlockArray.h"
#include "signing/Digests.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "signing/OpenSSLHandles.h"
#include "signing/PKCS7Verify.h"

// Gathers the DER bytes of one signature and hands a detached signedData object to the collector;
// anything else is dropped.
class PKCS7SignatureMaker : public DataReceiver {
 public:
  void SetCollector(VerifiedSignatures* collector) { collector_ = collector; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  VerifiedSignatures* collector_ = nullptr;
  BioPtr bytes_;
};

// Reads one signature part: an application/x-pkcs7-signature body is decoded by its transfer
// encoding into a PKCS7SignatureMaker; any other body is ignored.
class SignatureMaker : public MessageReceiver {
 public:
  static constexpr std::size_t kEncodingSize = 32;

  SignatureMaker();
  void SetCollector(VerifiedSignatures* collector) { collector_ = collector; }

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t offset) override;

 private:
  VerifiedSignatures* collector_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  char encodingStorage_[kEncodingSize];
  OutputRange encoding_;
  BufferFiller encodingFiller_;
  PKCS7SignatureMaker signature_;
  QuotedPrintableLineMaker decoders_;
};

// Reads a whole multipart/signed message: the signed part goes to the content receiver as lines and,
// in canonical form, through one digest per announced algorithm; the signatures go to the collector,
// which verifies them against the digests when the message ends. A bad signature raises nothing here:
// the caller applies its policy and asks the collector for the verdict.
class SignedMessageMaker : public MessageReceiver {
 public:
  SignedMessageMaker();
  SignedMessageMaker(const SignedMessageMaker&) = delete;
  SignedMessageMaker& operator=(const SignedMessageMaker&) = delete;

  SignedMessageMaker& Bind(LineReceiver& content, VerifiedSignatures& collector);

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t offset) override;
  // NotASignedMessage unless the message is multipart/signed.
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t offset) override;

  const HashSet& Digests() const { return digests_; }

 private:
  VerifiedSignatures* collector_ = nullptr;
  LineReceiver* content_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  HashSet digests_;
  SignatureMaker signature_;
  MessageMaker signatureMessages_;
  SignatureSplitter parts_;
  MultipartSplitter splitter_;
};

// Receives the two parts of a multipart/signed message. The base ignores both.
class MultipartSignedReceiver {
 public:
  virtual ~MultipartSignedReceiver() = default;
  virtual void Begin(std::uint64_t) {}
  // The receiver of the signed part, told which digests the message announces.
  virtual LineReceiver& SignedPart(DigestNidSet digests);
  virtual LineReceiver& SignaturePart();
  virtual void End(std::uint64_t) {}
};

// Passes the signed part to one line receiver and drops the signatures.
class MultipartSignedSignatureIgnorer : public MultipartSignedReceiver {
 public:
  explicit MultipartSignedSignatureIgnorer(LineReceiver& signedPart) : signedPart_(&signedPart) {}
  LineReceiver& SignedPart(DigestNidSet digests) override;

 private:
  LineReceiver* signedPart_;
};

// The parts of a multipart body, the first as the signed part, every later one as a signature part.
class MultipartSignedMaker : public MultipartReceiver {
 public:
  explicit MultipartSignedMaker(MultipartSignedReceiver& target) : target_(&target) {}
  void SetTarget(MultipartSignedReceiver& target, const DigestNidSet& digests);

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t partStart) override;
  void EndPart(std::uint64_t partEnd) override;
  void End(std::uint64_t offset) override;

 private:
  MultipartSignedReceiver* target_;
  DigestNidSet digests_;
  bool firstPart_ = true;
};

// Reads a multipart/signed message into a MultipartSignedReceiver without checking anything.
class MultipartSignedSplitter : public MessageReceiver {
 public:
  explicit MultipartSignedSplitter(MultipartSignedReceiver& target);

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t) override {}
  // NotASignedMessage unless the message is multipart/signed.
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t) override {}

 private:
  MultipartSignedReceiver* target_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  MultipartSignedMaker parts_;
  MultipartMaker splitter_;
};

// The splitter factory of a reader of nested parts for multipart/signed parts: the signed part
// reaches the receiver as message events while its digests are computed and its signatures
// collected. Nothing is verified here: a reader that wants a verdict asks for the innermost open
// part's collector and digests when that part's message ends (before its splitter is released),
// and verifies them under its own policy.
class CheckSignatureSplitterFactory : public MessageSplitterFactory {
 public:
  CheckSignatureSplitterFactory() = default;
  ~CheckSignatureSplitterFactory() override;

  LineReceiver& MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver& contentType) override;
  // Destroys the set of objects made last, whatever splitter is given.
  void ReleaseSplitter(LineReceiver& splitter) override;

  // The collector and digests of the signed part made last and not yet released; null when none.
  VerifiedSignatures* OpenCollector() const { return collectors_.Last(); }
  const HashSet* OpenDigests() const { return digests_.Last(); }

 private:
  void ReleaseAll() noexcept;

  BlockPool<HashSet, 2> digests_;
  BlockPool<VerifiedSignatures, 2> collectors_;
  BlockPool<MessageMaker, 2> contentMakers_;
  BlockPool<SignatureMaker, 2> signatureMakers_;
  BlockPool<MessageMaker, 2> signatureMessageMakers_;
  BlockPool<SignatureSplitter, 2> signatureSplitters_;
  BlockPool<MultipartSplitter, 2> multipartSplitters_;
};
