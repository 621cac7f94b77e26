// Fuzz target of the MIME readers: any input read through LineMaker, MessageMaker and
// MessagePartMaker (multipart bodies and message/rfc822 split to the depth limit, text header values
// through the encoded-word decoder) ends normally or with InvalidMIMEData or DataOverflow, and gives
// the same events whole as cut in two.

#include <cstddef>
#include <cstdint>
#include <string>

#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"

namespace {

// Folds every event into one hash, so two runs can be compared.
class MimeFuzzClient : public MessagePartReceiver, public LineReceiver, public DataReceiver, public MulticharsetTextReceiver {
 public:
  // Decoded header text goes back into this same client, so it is hashed along with every other
  // event.
  MimeFuzzClient() { decoder_.SetTarget(this); }
  // These are the 64-bit FNV offset basis and prime, but Mix folds a whole 64-bit value per step
  // rather than single bytes.
  std::uint64_t hash = 1469598103934665603ull;

  void Mix(std::uint64_t v) { hash = (hash ^ v) * 1099511628211ull; }
  void MixBytes(const char* b, const char* e) {
    for (; b < e; ++b) Mix(static_cast<unsigned char>(*b));
  }

  // Each event kind mixes its own tag, 1 to 10, before its offsets, so different events with equal
  // offsets still change the hash differently.
  void BeginMessage(std::uint64_t o) override { Mix(1), Mix(o); }
  DataReceiver& Header(std::uint64_t o, TextRange name) override {
    Mix(2), Mix(o), MixBytes(name.begin(), name.end());
    return decoder_;
  }
  void EndHeader(std::uint64_t o) override { Mix(3), Mix(o); }
  LineReceiver& Body(std::uint64_t o) override {
    Mix(4), Mix(o);
    return *this;
  }
  void EndMessage(std::uint64_t o) override { Mix(5), Mix(o); }
  // Splits multipart types (code / 4096 equals the multipart type) and message/rfc822, so nested
  // bodies are split down to the depth limit.
  bool SplitsBody(std::uint64_t o, ContentTypeCode code) override {
    Mix(6), Mix(o), Mix(static_cast<std::uint64_t>(code));
    return code / 4096 == ContentTypes::kMultipartType || code == ContentTypes::kMessageRfc822;
  }
  void EndSplitMessage(std::uint64_t o, ContentTypeCode code) override { Mix(7), Mix(o), Mix(static_cast<std::uint64_t>(code)); }
  MessageSplitterFactory& SplitterFactory(ContentTypeCode code) override {
    return code == ContentTypes::kMessageRfc822 ? static_cast<MessageSplitterFactory&>(rfc822_) : digest_;
  }
  ContentTypeCode DefaultPartType(ContentTypeCode parent) override {
    // Parts of a multipart/digest default to message/rfc822 and other parts to text/plain.
    return parent == ContentTypes::kMultipartDigest ? ContentTypes::kMessageRfc822 : ContentTypes::kTextPlain;
  }

  void Begin(std::uint64_t o) override { Mix(8), Mix(o); }
  void Receive(const char* b, const char* e) override { MixBytes(b, e); }
  void LineBreak(std::uint64_t s, std::uint64_t e) override { Mix(9), Mix(s), Mix(e); }
  void End(std::uint64_t o) override { Mix(10), Mix(o); }

  // The charset callbacks mix only the charset name, and the text itself arrives through Receive.
  void Begin() override {}
  void End() override {}
  DataReceiver& PlainText() override { return *this; }
  DataReceiver& CharsetText(TextRange name) override {
    MixBytes(name.begin(), name.end());
    return *this;
  }

 private:
  TextHeaderDecoder decoder_;
  DigestSplitterFactory digest_;
  RFC822SplitterFactory rfc822_;
};

// Data passes through LineMaker, MessageMaker and MessagePartMaker to the client, arriving in two
// pieces split at cut. Either accepted exception sets failed, and the hash so far is still
// returned.
std::uint64_t ReadMime(const char* data, std::size_t size, std::size_t cut, bool* failed) {
  MimeFuzzClient client;
  MessagePartMaker parts;
  parts.SetClient(&client);
  MessageMaker messages(parts);
  LineMaker lines(messages);
  try {
    lines.Begin();
    lines.Receive(data, data + cut);
    lines.Receive(data + cut, data + size);
    lines.End();
  } catch (const InvalidMIMEData&) {
    *failed = true;
  } catch (const DataOverflow&) {
    *failed = true;
  }
  // Runs after a failure too, so the parts reader is reset whether reading ended normally or not.
  parts.Reset();
  return client.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  bool wholeFailed = false, cutFailed = false;
  const std::uint64_t whole = ReadMime(text, size, size, &wholeFailed);
  // The cut comes from the first byte: size 10 with first byte 25 gives 25 % 11 = 3, and the guard
  // keeps data[0] from being read when the input is empty.
  const std::uint64_t cut = ReadMime(text, size, size ? data[0] % (size + 1) : 0, &cutFailed);
  // Both runs must fail alike, and when both succeed they must give the same hash.
  if (wholeFailed != cutFailed || (!wholeFailed && whole != cut)) __builtin_trap();
  return 0;
}
