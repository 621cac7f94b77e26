#include "text/ZlibFilters.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

// A decompressor reads the two header bytes and the Adler-32 trailer itself and has zlib inflate
// the raw deflate data between them: zlib's own check of the trailer sums every byte with its
// plain Adler-32, which takes several times as long as libdeflate's vectorised one.
struct ZlibFilter::Stream {
  enum class Part { Header, Body, Trailer, Done };

  z_stream z{};
  Part part = Part::Header;
  unsigned char held[6] = {};  // header bytes (with a dictionary id: six), or trailer bytes
  std::size_t heldSize = 0;
  std::uint32_t adler = 1;
};

namespace {

constexpr std::size_t kZlibHeaderSize = 2;
constexpr std::size_t kZlibDictionaryIdSize = 4;
constexpr std::size_t kZlibTrailerSize = 4;

// What zlib's inflate says of a header it refuses, in its order of checks; null for a good one.
const char* ZlibHeaderFault(const unsigned char* header) {
  if (((header[0] << 8) | header[1]) % 31 != 0) return "incorrect header check";
  if ((header[0] & 0x0F) != Z_DEFLATED) return "unknown compression method";
  if ((header[0] >> 4) + 8 > MAX_WBITS) return "invalid window size";
  return nullptr;
}

// Bytes moved from the input into held, up to `want` held in all.
std::size_t TakeHeld(unsigned char* held, std::size_t& heldSize, std::size_t want, const char*& next,
                     std::size_t& available) {
  const std::size_t take = std::min(want - heldSize, available);
  if (take == 0) return 0;
  std::memcpy(held + heldSize, next, take);
  heldSize += take;
  next += take;
  available -= take;
  return take;
}

}  // namespace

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
  const int result = mode_ == kCompress ? deflateInit(&stream_->z, Z_DEFAULT_COMPRESSION)
                                         : inflateInit2(&stream_->z, -MAX_WBITS);
  if (result != Z_OK) throw ZlibInitError();
}

ZlibFilter::~ZlibFilter() {
  if (mode_ == kCompress)
    deflateEnd(&stream_->z);
  else
    inflateEnd(&stream_->z);
}

bool ZlibFilter::IsFinished() const { return status_ == Z_STREAM_END; }

bool ZlibFilter::EndedEarly() const { return mode_ == kDecompress && status_ == Z_BUF_ERROR; }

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
  if (mode_ == kDecompress) return Inflate(input, output, finish);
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

void ZlibFilter::Inflate(TextRange* input, OutputRange& output, bool finish) {
  Stream& stream = *stream_;
  z_stream& z = stream.z;
  const char* next = input ? input->begin() : nullptr;
  std::size_t available = input ? input->size() : 0;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  int result = Z_OK;
  for (;;) {
    if (stream.part == Stream::Part::Header) {
      consumed += TakeHeld(stream.held, stream.heldSize, kZlibHeaderSize, next, available);
      if (stream.heldSize < kZlibHeaderSize) break;
      if (const char* fault = ZlibHeaderFault(stream.held)) {
        status_ = Z_DATA_ERROR;
        throw ZlibException(fault);
      }
      if ((stream.held[1] & 0x20) != 0) {
        // A preset dictionary, which no stream of this system carries: zlib reads its id, then
        // asks for it.
        consumed += TakeHeld(stream.held, stream.heldSize, kZlibHeaderSize + kZlibDictionaryIdSize, next, available);
        if (stream.heldSize < kZlibHeaderSize + kZlibDictionaryIdSize) break;
        status_ = Z_NEED_DICT;
        throw ZlibException(zError(Z_NEED_DICT));
      }
      stream.part = Stream::Part::Body;
      stream.heldSize = 0;
    }
    if (stream.part == Stream::Part::Body) {
      const std::size_t inSize = std::min<std::size_t>(available, UINT_MAX);
      const std::size_t outSize = std::min<std::size_t>(output.Room(), UINT_MAX);
      z.next_in = inSize ? reinterpret_cast<Bytef*>(const_cast<char*>(next)) : Z_NULL;
      z.avail_in = static_cast<uInt>(inSize);
      z.next_out = reinterpret_cast<Bytef*>(output.cursor);
      z.avail_out = static_cast<uInt>(outSize);
      result = inflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t used = inSize - z.avail_in;
      const std::size_t made = outSize - z.avail_out;
      stream.adler = static_cast<std::uint32_t>(libdeflate_adler32(stream.adler, output.cursor, made));
      output.cursor += made;
      next += used;
      available -= used;
      consumed += used;
      produced += made;
      if (result != Z_STREAM_END) break;
      stream.part = Stream::Part::Trailer;
    }
    if (stream.part == Stream::Part::Trailer) {
      consumed += TakeHeld(stream.held, stream.heldSize, kZlibTrailerSize, next, available);
      if (stream.heldSize < kZlibTrailerSize) {
        result = Z_OK;
        break;
      }
      const std::uint32_t stated = (static_cast<std::uint32_t>(stream.held[0]) << 24) |
                                   (static_cast<std::uint32_t>(stream.held[1]) << 16) |
                                   (static_cast<std::uint32_t>(stream.held[2]) << 8) | stream.held[3];
      if (stated != stream.adler) {
        status_ = Z_DATA_ERROR;
        throw ZlibException("incorrect data check");
      }
      stream.part = Stream::Part::Done;
    }
    result = Z_STREAM_END;
    break;
  }
  if (input) input->begin_ = next;
  // As zlib answers at the end of its input: without progress at Finish the data ended too early.
  if (result == Z_BUF_ERROR && (consumed || produced || !finish)) result = Z_OK;
  if (result == Z_OK && finish && !consumed && !produced) result = Z_BUF_ERROR;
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
