#pragma once

// One zlib stream (RFC 1950 around deflate data) as a filter, and as a receiver that pushes the
// compressed or decompressed bytes on to a target.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "text/DataStreams.h"

// zlib refused to set up a stream (bad library version, no memory).
class ZlibInitError : public DebuggableException {};

// A zlib call failed: corrupt, truncated or wrongly checked data, or no memory. Carries zlib's own
// message, which may be empty.
class ZlibException : public DebuggableException {
 public:
  ZlibException() = default;
  explicit ZlibException(const char* message) : message_(message ? message : "") {}
  ZlibException(const ZlibException& other) : DebuggableException(other), message_(other.message_) {}
  ZlibException& operator=(const ZlibException& other) {
    message_ = other.message_;
    text_.clear();
    return *this;
  }
  ~ZlibException() override = default;

  // zlib's message, " (", the type-name text and ")"; the type-name text alone without a message.
  const char* what() const noexcept override;
  TextRange Text() const override;
  const std::string& Message() const { return message_; }

 private:
  const std::string& Composed() const;

  std::string message_;
  mutable std::string text_;  // composed on first use; the message itself never changes
};

class ZlibFilter : public DataFilter {
 public:
  static constexpr std::int32_t kCompress = 0;
  static constexpr std::int32_t kDecompress = 1;

  explicit ZlibFilter(std::int32_t mode);
  ZlibFilter(const ZlibFilter&) = delete;
  ZlibFilter& operator=(const ZlibFilter&) = delete;
  ~ZlibFilter() override;

  void Filter(TextRange& input, OutputRange& output) override;
  // A compressor after Finish has flushed everything; a decompressor once it met its stream's end.
  bool IsFinished() const override;
  void Finish(OutputRange& output) override;

  std::int32_t Status() const { return status_; }
  // A decompressor whose Finish found its input ended before the end of the stream.
  bool EndedEarly() const;
  std::int32_t Mode() const { return mode_; }

 private:
  struct Stream;
  void Run(TextRange* input, OutputRange& output, bool finish);
  void Inflate(TextRange* input, OutputRange& output, bool finish);

  std::int32_t status_ = 0;
  std::unique_ptr<Stream> stream_;
  std::int32_t mode_;
};

class ZlibCompressor : public ZlibFilter {
 public:
  ZlibCompressor() : ZlibFilter(kCompress) {}
};

class ZlibDecompressor : public ZlibFilter {
 public:
  ZlibDecompressor() : ZlibFilter(kDecompress) {}
};

// Runs what it receives through its own zlib stream into a borrowed target, in 1024-byte windows.
// Serves one stream: the zlib state is not reset between streams.
class ZlibDataMaker : public DataReceiver {
 public:
  static constexpr std::size_t kWindowSize = 1024;

  explicit ZlibDataMaker(std::int32_t mode) : filter_(mode) {}

  void SetTarget(DataReceiver* target) { target_ = target; }
  void Begin() override;
  // Bytes after the end of a decompressed stream are ignored.
  void Receive(const char* begin, const char* end) override;
  void End() override;

  const ZlibFilter& Filter() const { return filter_; }

 private:
  DataReceiver& Target() const;

  ZlibFilter filter_;
  DataReceiver* target_ = nullptr;
};

class ZlibCompressingDataMaker : public ZlibDataMaker {
 public:
  ZlibCompressingDataMaker() : ZlibDataMaker(ZlibFilter::kCompress) {}
};

class ZlibDecompressingDataMaker : public ZlibDataMaker {
 public:
  ZlibDecompressingDataMaker() : ZlibDataMaker(ZlibFilter::kDecompress) {}
};
