#pragma once

// The "##SC001" compressed file: an 8-byte magic, the CRC-32 of the uncompressed data (most
// significant byte first) and one zlib stream of the data.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Exception.h"
#include "platform/FileAccess.h"
#include "text/ChecksumReceiver.h"
#include "text/DataStreams.h"
#include "text/ZlibFilters.h"

// A compressed file would deliver more bytes than its reader allows.
class UntrustedByteLimitExceeded : public DebuggableException {};

// Content from outside that expands beyond what any real content does: it is taken as damaged.
class CompressedFileExpansionRefused : public FormatError {
 public:
  const char* what() const noexcept override;
  TextRange Text() const override;
};

// Bounds on what untrusted compressed content may expand to; 0 switches a check off. `total` caps
// the uncompressed bytes; `ratio` caps them at that multiple of the compressed bytes read so far,
// once more than `ratioFloor` bytes have come out (small files may compress far better).
struct ExpansionLimits {
  std::uint64_t total = 0;
  std::uint32_t ratio = 0;
  std::uint64_t ratioFloor = 0;
};

inline constexpr char kCompressedFileMagic[8] = {'#', '#', 'S', 'C', '0', '0', '1', '\0'};
inline constexpr std::size_t kCompressedFileHeaderSize = 12;

class ParallelDeflater;

// Writes the format into an open, empty file. The data streams through: the CRC goes into its
// place at offset 8 once the stream has ended. Inputs beyond a few blocks are deflated on every
// processor (ParallelDeflater); smaller ones on the calling thread alone.
class CompressedFileWriter : public DataReceiver {
 public:
  // Up to this many bytes are held back and, when the stream ends there, deflated on this thread.
  static constexpr std::size_t kParallelThreshold = 512 * 1024;

  CompressedFileWriter();
  CompressedFileWriter(const CompressedFileWriter&) = delete;
  CompressedFileWriter& operator=(const CompressedFileWriter&) = delete;
  ~CompressedFileWriter() override;

  void Open(FileWritingPath& file);
  // Whether End flushes the file to disk (the default).
  void SetDurable(bool durable) { sink_.SetDurable(durable); }
  void SetWriteBack(EarlyWriteBack* writeBack) { sink_.SetWriteBack(writeBack); }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  void FlushPending();
  void CompressHere(const char* begin, const char* end);

  DataReceiver* output_ = nullptr;
  FileWritingPath* file_ = nullptr;
  FileDataSink sink_;
  ZlibFilter compressor_{ZlibFilter::kCompress};
  ChecksumReceiver checksum_;
  // Compressed bytes wait here, so the file sees large writes rather than one per zlib window.
  std::unique_ptr<char[]> pending_;
  std::size_t pendingSize_ = 0;
  // The start of the input until it passes the threshold; then the parallel deflater takes over.
  std::vector<char> head_;
  std::unique_ptr<ParallelDeflater> parallel_;
};

// The uncompressed content does not match the CRC its header announces.
class CompressedFileChecksumMismatch : public FormatError {};

// Checks the magic and yields the decompressed bytes of a compressed file.
class CompressedFileReader : public DataReader {
 public:
  static constexpr std::size_t kInputSize = 32768;
  static constexpr std::size_t kOutputSize = 1024;

  CompressedFileReader();
  CompressedFileReader(const CompressedFileReader&) = delete;
  CompressedFileReader& operator=(const CompressedFileReader&) = delete;
  ~CompressedFileReader() override;

  // 0 leaves the reader unlimited. The limit covers the 12 header bytes and every decompressed
  // byte; it is checked at the start of every Read.
  void SetByteLimit(std::uint64_t limit) { byteLimit_ = limit; }
  // Checked at the start of every Read as well: CompressedFileExpansionRefused.
  void SetExpansionLimits(const ExpansionLimits& limits) { expansion_ = limits; }
  // Sums the content as it comes out and holds it against the header's CRC once the stream has
  // ended: a mismatch raises CompressedFileChecksumMismatch from the Read that reaches the end. Off
  // by default: the CRC is then not looked at.
  void SetChecksumCheck(bool check) { checkChecksum_ = check; }
  // Reads and checks the header: FileStartingBytesNotRecognized for a wrong magic, NoMoreData for
  // a source shorter than the header. The source is borrowed.
  void Open(DataReader& source);
  void OpenFile(FileReadingPath& file);

  // Starts the whole file again from its header.
  void Rewind() override;
  bool AtEnd() const override { return output_.IsEmpty(); }
  void Read(OutputRange& output) override;

  std::uint64_t ByteCount() const { return byteCount_; }
  // After a ZlibException: the source ended before the compressed stream did.
  bool EndedEarly() const { return decompressor_->EndedEarly(); }
  // The CRC-32 that the header announces for the uncompressed content.
  std::uint32_t StoredChecksum() const { return storedChecksum_; }
  // Once the content was read to its end: the offset in the source (from the header's first byte)
  // where bytes that follow the compressed stream start; nothing when the source ends with it.
  std::optional<std::uint64_t> BytesAfterStream();

 private:
  void Fill(OutputRange& window);

  std::unique_ptr<ZlibFilter> decompressor_;
  std::optional<FileReader> fileReader_;
  std::unique_ptr<char[]> input_;
  TextRange pendingInput_;
  ByteBuffer<kOutputSize> output_;
  std::uint64_t byteLimit_ = 0;
  std::uint64_t byteCount_ = 0;
  ExpansionLimits expansion_;
  std::uint64_t compressedCount_ = 0;
  std::uint32_t storedChecksum_ = 0;
  bool checkChecksum_ = false;
  std::uint32_t checksum_ = 0xFFFFFFFFu;
  DataReader* source_ = nullptr;
};

// Writes the uncompressed content of the compressed file at source into the target file, which
// is replaced only when the whole content has arrived and matches the header's CRC. Writing keeps
// the free-space reserve of the target's volume (DiskFullError). Without `durable` the target is
// not flushed to disk before it replaces the old one: for a work file that a crash discards.
void ExpandCompressedFile(const FileLocation& source, const FileLocation& target,
                          const ExpansionLimits& limits = ExpansionLimits(), bool durable = true);
