#include "text/ZlibFilters.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

struct ZlibFilter::Stream {
  z_stream z{};
};

const std::string& ZlibException::Composed() const {
  if (text_.empty()) {
    const char* const typeName = TypeNameText();
    text_ = message_.empty() ? std::string(typeName) : message_ + " (" + typeName + ")";
  }
  return text_;
}

const char* ZlibException::what() const noexcept {
  try {
    return Composed().c_str();
  } catch (...) {
    return TypeNameText();
  }
}

TextRange ZlibException::Text() const { return StringRange(Composed()); }

// The library's own version text and record size are passed: they are what its version check
// compares against.
ZlibFilter::ZlibFilter(std::int32_t mode) : stream_(std::make_unique<Stream>()), mode_(mode) {
  const int result = mode_ == kCompress ? deflateInit(&stream_->z, Z_DEFAULT_COMPRESSION) : inflateInit(&stream_->z);
  if (result != Z_OK) throw ZlibInitError();
}

ZlibFilter::~ZlibFilter() {
  if (mode_ == kCompress)
    deflateEnd(&stream_->z);
  else
    inflateEnd(&stream_->z);
}

bool ZlibFilter::IsFinished() const { return status_ == Z_STREAM_END; }

void ZlibFilter::Filter(TextRange& input, OutputRange& output) {
  // A decompressor past its stream's end would never take these bytes; they belong to nothing.
  if (mode_ == kDecompress && status_ == Z_STREAM_END) {
    input.begin_ = input.end_;
    return;
  }
  Run(&input, output, false);
}

void ZlibFilter::Finish(OutputRange& output) { Run(nullptr, output, true); }

void ZlibFilter::Run(TextRange* input, OutputRange& output, bool finish) {
  if (output.IsFull()) return;
  z_stream& z = stream_->z;
  const std::size_t inSize = input ? std::min<std::size_t>(input->size(), UINT_MAX) : 0;
  const std::size_t outSize = std::min<std::size_t>(output.Room(), UINT_MAX);
  z.next_in = inSize ? reinterpret_cast<Bytef*>(const_cast<char*>(input->begin())) : Z_NULL;
  z.avail_in = static_cast<uInt>(inSize);
  z.next_out = reinterpret_cast<Bytef*>(output.cursor);
  z.avail_out = static_cast<uInt>(outSize);

  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  int result = mode_ == kCompress ? deflate(&z, flush) : inflate(&z, flush);

  const std::size_t consumed = inSize - z.avail_in;
  const std::size_t produced = outSize - z.avail_out;
  if (input) input->begin_ += consumed;
  output.cursor += produced;

  // Z_BUF_ERROR only says that this call could not finish: with progress, or without input while
  // still taking more, the stream is fine. Without progress at Finish the data ended too early.
  if (result == Z_BUF_ERROR && (consumed || produced || !finish)) result = Z_OK;
  status_ = result;
  if (result != Z_OK && result != Z_STREAM_END) throw ZlibException(z.msg ? z.msg : zError(result));
}

DataReceiver& ZlibDataMaker::Target() const {
  if (!target_) throw NoDataTarget();
  return *target_;
}

void ZlibDataMaker::Begin() { Target().Begin(); }

void ZlibDataMaker::Receive(const char* begin, const char* end) {
  DataReceiver& target = Target();
  TextRange input(begin, end);
  char window[kWindowSize];
  while (!input.empty() && !filter_.IsFinished()) {
    OutputRange output(window, kWindowSize);
    const char* const before = input.begin();
    filter_.Filter(input, output);
    if (input.begin() == before && output.cursor == window) throw DataFilterStalled();
    target.Receive(window, output.cursor);
  }
}

void ZlibDataMaker::End() {
  DataReceiver& target = Target();
  char window[kWindowSize];
  while (!filter_.IsFinished()) {
    OutputRange output(window, kWindowSize);
    filter_.Finish(output);
    if (output.cursor == window && !filter_.IsFinished()) throw DataFilterStalled();
    target.Receive(window, output.cursor);
  }
  return target.End();
}
