/*
 * Writes and reads a format made of a 12-byte header and one zlib stream. The writer's calls run
 * in order: Open, Begin, any number of Receive calls, then End. Every input byte goes through a
 * running CRC; the first kParallelThreshold bytes wait in head_. In End they are deflated on this
 * thread, or, once input has grown past the threshold, everything goes to a ParallelDeflater
 * writing into the same sink. The CRC overwrites four placeholder zeros at offset 8 last. The
 * reader checks the magic, inflates into a ByteBuffer that is refilled each time it drains, and
 * checks byte and expansion limits at the start of each Read.
 */
#include "text/CompressedFile.h"

#include "text/ChecksumReceiver.h"
#include "text/ParallelDeflate.h"

#include "platform/FreeSpaceReserve.h"

#include <algorithm>
#include <cstring>

namespace {

// Large enough that writing the compressed stream costs one system call per 64 KiB.
constexpr std::size_t kCompressedPendingSize = 64 * 1024;

}  // namespace

const char* CompressedFileExpansionRefused::what() const noexcept {
  return "The compressed content expands far beyond any real content; it is taken as damaged.";
}

TextRange CompressedFileExpansionRefused::Text() const { return CStringRange(what()); }

CompressedFileWriter::CompressedFileWriter() : pending_(new char[kCompressedPendingSize]) {}

CompressedFileWriter::~CompressedFileWriter() = default;

void CompressedFileWriter::Open(FileWritingPath& file) {
  file_ = &file;
  sink_.Set(file, 0);
  output_ = &sink_;
}

void CompressedFileWriter::Begin() {
  // Open must have run first; output_ stays null until then.
  if (!output_) throw NoDataTarget();
  checksum_.Begin();
  pendingSize_ = 0;
  head_.clear();
  parallel_.reset();
  output_->Begin();
  output_->Receive(kCompressedFileMagic, kCompressedFileMagic + sizeof kCompressedFileMagic);
  static constexpr char kNoChecksumYet[4] = {0, 0, 0, 0};
  // Zeros hold the CRC's place; End writes the real value there once all data has passed through
  // the checksum.
  output_->Receive(kNoChecksumYet, kNoChecksumYet + sizeof kNoChecksumYet);
}

void CompressedFileWriter::FlushPending() {
  if (pendingSize_ == 0) return;
  output_->Receive(pending_.get(), pending_.get() + pendingSize_);
  pendingSize_ = 0;
}

void CompressedFileWriter::Receive(const char* begin, const char* end) {
  checksum_.Receive(begin, end);
  // Once the parallel deflater exists it receives all later input; head_ is no longer used.
  if (parallel_) return parallel_->Receive(begin, end);
  const std::size_t size = begin < end ? static_cast<std::size_t>(end - begin) : 0;
  // Example: with 500 KiB held, a further 20 KiB makes 520 KiB, which passes 512 KiB. The held
  // bytes then go to a new ParallelDeflater before the new ones, so their order is kept and head_
  // never holds more than the threshold.
  if (head_.size() + size <= kParallelThreshold) {
    head_.insert(head_.end(), begin, end);
    return;
  }
  parallel_ = std::make_unique<ParallelDeflater>(*output_);
  parallel_->Receive(head_.data(), head_.data() + head_.size());
  // Swapping with an empty vector gives the memory back, which clear() would keep.
  std::vector<char>().swap(head_);
  parallel_->Receive(begin, end);
}

void CompressedFileWriter::CompressHere(const char* begin, const char* end) {
  TextRange input(begin, end);
  while (!input.empty()) {
    OutputRange window(pending_.get() + pendingSize_, pending_.get() + kCompressedPendingSize);
    compressor_.Filter(input, window);
    pendingSize_ = static_cast<std::size_t>(window.cursor - pending_.get());
    // Pending output goes to the file only when the 64 KiB buffer is full, so every write but the
    // last is full size.
    if (pendingSize_ == kCompressedPendingSize) FlushPending();
  }
}

void CompressedFileWriter::End() {
  checksum_.End();
  if (parallel_) {
    parallel_->Finish();
    parallel_.reset();
  } else {
    CompressHere(head_.data(), head_.data() + head_.size());
    std::vector<char>().swap(head_);
    // Finish may need several full windows to emit the stream's tail, so it repeats until zlib
    // reports the end.
    while (!compressor_.IsFinished()) {
      OutputRange window(pending_.get() + pendingSize_, pending_.get() + kCompressedPendingSize);
      compressor_.Finish(window);
      pendingSize_ = static_cast<std::size_t>(window.cursor - pending_.get());
      if (pendingSize_ == kCompressedPendingSize) FlushPending();
    }
  }
  // Everything before the CRC's place must be in the file before the CRC overwrites its zeros.
  FlushPending();
  // Stored complemented, matching the reader's check against the complement of its own running
  // value.
  const std::uint32_t crc = ~checksum_.Value();
  const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                         static_cast<char>(crc)};
  // Offset 8 is just past the 8-byte magic.
  FileWriter crcWriter(*file_, 8);
  crcWriter.Write(bytes, bytes + sizeof bytes);
  return output_->End();
}

CompressedFileReader::CompressedFileReader()
    : decompressor_(std::make_unique<ZlibFilter>(ZlibFilter::kDecompress)), input_(new char[kInputSize]) {}

CompressedFileReader::~CompressedFileReader() = default;

void CompressedFileReader::Open(DataReader& source) {
  source_ = &source;
  char header[kCompressedFileHeaderSize];
  source.ReadExactly(header, header + sizeof kCompressedFileMagic);
  if (std::memcmp(header, kCompressedFileMagic, sizeof kCompressedFileMagic) != 0)
    throw FileStartingBytesNotRecognized();
  source.ReadExactly(header + sizeof kCompressedFileMagic, header + sizeof header);
  const auto* crc = reinterpret_cast<const unsigned char*>(header + sizeof kCompressedFileMagic);
  storedChecksum_ = (static_cast<std::uint32_t>(crc[0]) << 24) | (crc[1] << 16) | (crc[2] << 8) | crc[3];
  checksum_ = 0xFFFFFFFFu;
  byteCount_ += kCompressedFileHeaderSize;
  OutputRange window = output_.FreeWindow();
  Fill(window);
  output_.SetEnd(window.cursor);
}

void CompressedFileReader::OpenFile(FileReadingPath& file) {
  fileReader_.emplace(file, 0);
  Open(*fileReader_);
}

void CompressedFileReader::Rewind() {
  if (!source_) return;
  decompressor_ = std::make_unique<ZlibFilter>(ZlibFilter::kDecompress);
  pendingInput_ = TextRange();
  output_.Clear();
  byteCount_ = 0;
  compressedCount_ = 0;
  source_->Rewind();
  Open(*source_);
}

void CompressedFileReader::Read(OutputRange& output) {
  // The checks run before copying, so bytes produced by one Read are judged at the start of the
  // next.
  if (byteLimit_ != 0 && byteCount_ > byteLimit_) throw UntrustedByteLimitExceeded();
  if (expansion_.total != 0 && byteCount_ > expansion_.total) throw CompressedFileExpansionRefused();
  // Example: ratio 100, 2 MiB out, 10 KiB compressed. 2 MiB / 100 is about 20971, which exceeds
  // 10240 + 12, so the content is refused.
  if (expansion_.ratio != 0 && byteCount_ > expansion_.ratioFloor &&
      byteCount_ / expansion_.ratio > compressedCount_ + kCompressedFileHeaderSize) {
    throw CompressedFileExpansionRefused();
  }
  const std::size_t copied = std::min(output_.Size(), output.Room());
  output.Append(output_.Start(), output_.Start() + copied);
  output_.Consume(copied);
  // Bytes stay buffered until output_ is drained. Only then does the caller's range get fresh
  // bytes directly, and output_ is refilled. AtEnd, which tests output_, therefore turns true only
  // after the stream is finished and drained.
  if (!output_.IsEmpty()) return;
  Fill(output);
  OutputRange window = output_.FreeWindow();
  Fill(window);
  output_.SetEnd(window.cursor);
}

std::optional<std::uint64_t> CompressedFileReader::BytesAfterStream() {
  // Input read but not consumed by the inflater lies past the stream's end; if any is left,
  // trailing bytes surely exist.
  const std::uint64_t end = kCompressedFileHeaderSize + compressedCount_ - pendingInput_.size();
  if (!pendingInput_.empty()) return end;
  if (source_ == nullptr || source_->AtEnd()) return std::nullopt;
  char byte;
  OutputRange probe(&byte, 1);
  // Without leftover input, one byte is read from the source to learn whether anything follows.
  source_->Read(probe);
  if (probe.WrittenSize() == 0) return std::nullopt;
  return end;
}

void CompressedFileReader::Fill(OutputRange& window) {
  if (!source_) return;
  while (!window.IsFull() && !decompressor_->IsFinished()) {
    // New compressed input is read only once the previous chunk has been consumed.
    if (pendingInput_.empty() && !source_->AtEnd()) {
      OutputRange in(input_.get(), kInputSize);
      source_->Read(in);
      pendingInput_ = in.Written();
      compressedCount_ += pendingInput_.size();
    }
    char* const before = window.cursor;
    decompressor_->Filter(pendingInput_, window);
    // Finish is called only when no input is left, the source is exhausted and the window still
    // has room.
    if (pendingInput_.empty() && source_->AtEnd() && !decompressor_->IsFinished() && !window.IsFull())
      decompressor_->Finish(window);
    const std::size_t produced = static_cast<std::size_t>(window.cursor - before);
    byteCount_ += produced;
    if (checkChecksum_) {
      checksum_ = UpdateCrc32Msb(checksum_, before, produced);
      // The comparison happens only on the pass that finishes the stream, so the exception comes
      // from the Read that reaches the end.
      if (decompressor_->IsFinished() && ~checksum_ != storedChecksum_) throw CompressedFileChecksumMismatch();
    }
  }
}

void ExpandCompressedFile(const FileLocation& source, const FileLocation& target, const ExpansionLimits& limits,
                          bool durable) {
  FileReadingPath file(source);
  CompressedFileReader reader;
  reader.SetExpansionLimits(limits);
  reader.OpenFile(file);
  FileReplacingDataSink sink;
  sink.Configure(target, target);
  sink.SetDurable(durable);
  FreeSpaceWatch space(target);
  ChecksumReceiver checksum;
  checksum.Begin();
  sink.Begin();
  char block[2048];
  // The reader's own checksum check is off, so the loop sums the content itself.
  while (!reader.AtEnd()) {
    OutputRange window(block, sizeof block);
    reader.Read(window);
    if (window.WrittenSize() == 0) break;
    checksum.Receive(block, window.cursor);
    // Counted before the sink writes, so a shortage of free space stops the copy before those
    // bytes land.
    space.Wrote(window.WrittenSize());
    sink.Receive(block, window.cursor);
  }
  // A damaged list must never pass for a valid one: the target is replaced only on a match (the
  // sink drops its temporary file when it is not ended).
  if (~checksum.Value() != reader.StoredChecksum()) throw CompressedFileChecksumMismatch();
  sink.End();
}
