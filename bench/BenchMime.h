#pragma once

// The MIME reading chain as the benchmarks of MIME digests use it: a client that splits multipart
// bodies (a digest into its messages) and ignores every value and leaf body, and the chain
// LineMaker -> MessageMaker -> MessagePartMaker reading a file in 64 KiB blocks.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "text/LineMaker.h"

// Counts messages and header fields; splits every multipart body, parts of a digest being messages.
class DigestCountingClient : public MessagePartReceiver {
 public:
  void BeginMessage(std::uint64_t) override { ++messages; }
  DataReceiver& Header(std::uint64_t, TextRange) override {
    ++headers;
    return NullDataReceiver();
  }
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreReceiverInstance(); }
  void EndMessage(std::uint64_t) override {}
  bool SplitsBody(std::uint64_t, ContentTypeCode code) override { return code / 4096 == ContentTypes::kMultipartType; }
  void EndSplitMessage(std::uint64_t, ContentTypeCode) override {}
  MessageSplitterFactory& SplitterFactory(ContentTypeCode) override { return digests; }
  ContentTypeCode DefaultPartType(ContentTypeCode parent) override {
    return parent == ContentTypes::kMultipartDigest ? ContentTypes::kMessageRfc822 : ContentTypes::kTextPlain;
  }

  DigestSplitterFactory digests;
  std::size_t messages = 0;
  std::size_t headers = 0;
};

// One read of one file into a client; the chain and its buffer are set up before ReadFile.
class MimeReadingChain {
 public:
  explicit MimeReadingChain(MessagePartReceiver& client)
      : messages_(parts_), lines_(messages_), buffer_(new char[kBlock]) {
    parts_.SetClient(&client);
  }

  void ReadFile(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) throw std::runtime_error("cannot read " + path);
    lines_.Begin();
    for (std::size_t n; (n = std::fread(buffer_.get(), 1, kBlock, in)) > 0;)
      lines_.Receive(buffer_.get(), buffer_.get() + n);
    lines_.End();
    std::fclose(in);
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  MessagePartMaker parts_;
  MessageMaker messages_;
  LineMaker lines_;
  std::unique_ptr<char[]> buffer_;
};
