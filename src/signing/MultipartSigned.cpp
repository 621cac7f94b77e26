/*
 * Reads S/MIME multipart/signed messages from message events. Each reader resets its Content-Type
 * to text/plain at BeginMessage, takes the field through one shared structured-field maker and
 * checks the type only at Body, so a message without the field is ignored or rejected there.
 * SignedMessageMaker and the splitter factory give the first part, the announced digests and a
 * signature reader to a SignatureSplitter. Signature parts pass through SignatureMaker into
 * PKCS7SignatureMaker, which decodes DER into the collector. MultipartSignedSplitter hands both
 * parts over unchecked, and the factory keeps one object of each kind per open nested part, in
 * pools used as stacks.
 */
#include "signing/MultipartSigned.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include "signing/BIOWrappers.h"
#include "signing/OpenSSLError.h"
#include "signing/PKCS7Verify.h"

namespace {

// Shared by the three readers, so each recognises the Content-Type field the same way.
bool IsContentTypeField(TextRange name) { return Equals(name, LiteralRange("content-type")); }

// Points the shared field maker at the given receiver and returns it as the sink for the value;
// the maker keeps that target until the next call.
DataReceiver& ReadContentType(StructuredFieldMaker& fieldMaker, ContentTypeReceiver& contentType) {
  fieldMaker.SetTarget(&contentType);
  return fieldMaker;
}

}  // namespace

// ---- PKCS7SignatureMaker

void PKCS7SignatureMaker::Begin() { bytes_ = NewBIO(BIO_s_mem()); }

// Makes the memory BIO if Begin was skipped, so bytes that arrive first are kept.
void PKCS7SignatureMaker::Receive(const char* begin, const char* end) {
  if (!bytes_) bytes_ = NewBIO(BIO_s_mem());
  WriteToBIO(bytes_.get(), TextRange(begin, end));
}

void PKCS7SignatureMaker::End() {
  // Moving the buffer out empties bytes_ on every path, so the next signature starts fresh even
  // when decoding fails or no collector is set.
  const BioPtr bytes = std::move(bytes_);
  if (!bytes || !collector_) return;
  PKCS7Ptr pkcs7(d2i_PKCS7_bio(bytes.get(), nullptr));
  if (!pkcs7) {
    // An undecodable signature is simply not a signature; its reasons must not reach a later text.
    ClearOpenSSLErrors();
    return;
  }
  collector_->AddPKCS7(std::move(pkcs7));
}

// ---- SignatureMaker

SignatureMaker::SignatureMaker() : encoding_(encodingStorage_, kEncodingSize) {}

void SignatureMaker::BeginMessage(std::uint64_t) {
  // With text/plain as the default, a part without a Content-Type field is never read as a
  // signature.
  contentType_.Reset(ContentTypes::kTextPlain);
  encoding_.Reset();
}

DataReceiver& SignatureMaker::Header(std::uint64_t, TextRange name) {
  if (IsContentTypeField(name)) return ReadContentType(fieldMaker_, contentType_);
  if (Equals(name, LiteralRange("content-transfer-encoding"))) {
    // Only the first bytes matter: a longer value names no decoder anyway.
    encodingFiller_.SetTarget(&encoding_);
    encodingFiller_.SetFilter(&NullDataFilter::Instance());
    return encodingFiller_;
  }
  return NullDataReceiver();
}

void SignatureMaker::EndHeader(std::uint64_t) {}

// Only an application/x-pkcs7-signature part reaches the signature maker. The
// Content-Transfer-Encoding bytes kept in Header (at most 32) choose the decoder that turns the
// body lines into bytes.
LineReceiver& SignatureMaker::Body(std::uint64_t) {
  if (contentType_.Code() != ContentTypes::kApplicationPkcs7Signature) return IgnoreReceiverInstance();
  // The collector is set here, per body, so a SetCollector call between messages takes effect.
  signature_.SetCollector(collector_);
  return decoders_.SelectTransferDecoder(encoding_.Written(), signature_);
}

void SignatureMaker::EndMessage(std::uint64_t) {}

// ---- SignedMessageMaker

SignedMessageMaker::SignedMessageMaker() = default;

SignedMessageMaker& SignedMessageMaker::Bind(LineReceiver& content, VerifiedSignatures& collector) {
  content_ = &content;
  collector_ = &collector;
  return *this;
}

void SignedMessageMaker::BeginMessage(std::uint64_t) {
  // Drops the signatures of an earlier message, so a reused maker does not verify them again.
  if (collector_) collector_->Clear();
  contentType_.Reset(ContentTypes::kTextPlain);
}

DataReceiver& SignedMessageMaker::Header(std::uint64_t, TextRange name) {
  if (IsContentTypeField(name)) return ReadContentType(fieldMaker_, contentType_);
  return NullDataReceiver();
}

void SignedMessageMaker::EndHeader(std::uint64_t) {}

LineReceiver& SignedMessageMaker::Body(std::uint64_t) {
  // Because the type starts as text/plain, a message with no Content-Type field also ends up here.
  if (contentType_.Code() != ContentTypes::kMultipartSigned) throw NotASignedMessage();
  signature_.SetCollector(collector_);
  signatureMessages_.SetReceiver(signature_);
  // The micalg parameter decides which digests run over the signed part. Without a content
  // receiver the lines go to the ignoring receiver, but they are still digested.
  const DigestNidSet announced = contentType_.Micalg();
  DataReceiver& digests = digests_.Init(announced);
  parts_.Init(content_ ? *content_ : IgnoreReceiverInstance(), digests, signatureMessages_);
  splitter_.Reset(parts_, contentType_.Boundary());
  return splitter_;
}

void SignedMessageMaker::EndMessage(std::uint64_t) {
  // Verification waits until every part has been read, so all signatures and the complete digests
  // are at hand.
  if (collector_) collector_->Verify(digests_);
}

// ---- MultipartSignedSplitter

LineReceiver& MultipartSignedReceiver::SignedPart(DigestNidSet) { return IgnoreReceiverInstance(); }

LineReceiver& MultipartSignedReceiver::SignaturePart() { return IgnoreReceiverInstance(); }

LineReceiver& MultipartSignedSignatureIgnorer::SignedPart(DigestNidSet) { return *signedPart_; }

void MultipartSignedMaker::SetTarget(MultipartSignedReceiver& target, const DigestNidSet& digests) {
  target_ = &target;
  digests_ = digests;
}

// Setting the flag again lets a reused maker treat the first part of each body as the signed one.
void MultipartSignedMaker::Begin(std::uint64_t offset) {
  firstPart_ = true;
  target_->Begin(offset);
}

LineReceiver& MultipartSignedMaker::Part(std::uint64_t) {
  return firstPart_ ? target_->SignedPart(digests_) : target_->SignaturePart();
}

// Cleared after the first part, so in a body with three parts, parts two and three both go to
// SignaturePart.
void MultipartSignedMaker::EndPart(std::uint64_t) { firstPart_ = false; }

void MultipartSignedMaker::End(std::uint64_t offset) { target_->End(offset); }

MultipartSignedSplitter::MultipartSignedSplitter(MultipartSignedReceiver& target) : target_(&target), parts_(target) {}

void MultipartSignedSplitter::BeginMessage(std::uint64_t) { contentType_.Reset(ContentTypes::kTextPlain); }

DataReceiver& MultipartSignedSplitter::Header(std::uint64_t, TextRange name) {
  if (IsContentTypeField(name)) return ReadContentType(fieldMaker_, contentType_);
  return NullDataReceiver();
}

LineReceiver& MultipartSignedSplitter::Body(std::uint64_t) {
  if (contentType_.Code() != ContentTypes::kMultipartSigned) throw NotASignedMessage();
  parts_.SetTarget(*target_, contentType_.Micalg());
  return splitter_.Init(contentType_.Boundary(), parts_);
}

// ---- CheckSignatureSplitterFactory

CheckSignatureSplitterFactory::~CheckSignatureSplitterFactory() { ReleaseAll(); }

LineReceiver& CheckSignatureSplitterFactory::MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver& contentType) {
  // Each object is made at the top of its pool; a failure part way gives back what was made, so the
  // pools stay in step.
  const std::uint32_t depth = multipartSplitters_.Count();
  try {
    HashSet& digests = digests_.Make();
    VerifiedSignatures& collector = collectors_.Make();
    MessageMaker& content = contentMakers_.Make(receiver);
    SignatureMaker& signature = signatureMakers_.Make();
    MessageMaker& signatureMessages = signatureMessageMakers_.Make(signature);
    // The collector is linked before the splitters are built on top of these makers.
    signature.SetCollector(&collector);
    SignatureSplitter& parts =
        signatureSplitters_.Make(content, digests.Init(contentType.Micalg()), signatureMessages);
    return multipartSplitters_.Make(parts, contentType.Boundary());
  } catch (...) {
    // Takes objects off the top of each pool until it is back at depth; pools that never grew are
    // untouched.
    const auto dropAbove = [depth](auto& pool) {
      while (pool.Count() > depth) pool.ReleaseIfLast(pool.Last());
    };
    dropAbove(digests_);
    dropAbove(collectors_);
    dropAbove(contentMakers_);
    dropAbove(signatureMakers_);
    dropAbove(signatureMessageMakers_);
    dropAbove(signatureSplitters_);
    dropAbove(multipartSplitters_);
    throw;
  }
}

void CheckSignatureSplitterFactory::ReleaseSplitter(LineReceiver&) {
  // With no open set there is nothing to release; otherwise each pool gives up its top object,
  // which belongs to the newest set still open.
  if (multipartSplitters_.Count() == 0) return;
  // Users go first: the splitters point at the makers, the makers at the collector.
  multipartSplitters_.ReleaseIfLast(multipartSplitters_.Last());
  signatureSplitters_.ReleaseIfLast(signatureSplitters_.Last());
  signatureMessageMakers_.ReleaseIfLast(signatureMessageMakers_.Last());
  signatureMakers_.ReleaseIfLast(signatureMakers_.Last());
  contentMakers_.ReleaseIfLast(contentMakers_.Last());
  collectors_.ReleaseIfLast(collectors_.Last());
  digests_.ReleaseIfLast(digests_.Last());
}

// Empties the pools in the same users-first order as ReleaseSplitter; the destructor relies on
// this.
void CheckSignatureSplitterFactory::ReleaseAll() noexcept {
  multipartSplitters_.Clear();
  signatureSplitters_.Clear();
  signatureMessageMakers_.Clear();
  signatureMakers_.Clear();
  contentMakers_.Clear();
  collectors_.Clear();
  digests_.Clear();
}
