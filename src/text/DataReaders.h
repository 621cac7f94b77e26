#pragma once

// Readers over constant bytes, over a section of another reader, and in front of another reader
// that can take bytes back.

#include <cstdint>

#include "text/DataStreams.h"

// Reads caller-owned constant bytes.
class ConstDataReader : public DataReader {
 public:
  ConstDataReader() = default;
  explicit ConstDataReader(TextRange range) : cursor_(range.begin()), end_(range.end()), start_(range.begin()) {}
  ConstDataReader(const char* begin, const char* end) : ConstDataReader(TextRange(begin, end)) {}

  void Rewind() override { cursor_ = start_; }
  bool AtEnd() const override { return cursor_ >= end_; }
  // Raises NoMoreData before copying anything when fewer bytes are left than asked.
  DataReader& ReadExactly(char* begin, char* end) override;
  void Read(OutputRange& output) override;

  TextRange Remaining() const { return TextRange(cursor_, end_); }

 private:
  const char* cursor_ = nullptr;
  const char* end_ = nullptr;
  const char* start_ = nullptr;
};

// Reads the next `length` bytes of a borrowed source. Rewind rewinds the whole source.
class SectionReader : public DataReader {
 public:
  SectionReader(DataReader& source, std::uint64_t length) : length_(length), remaining_(length), source_(source) {}

  void Rewind() override;
  bool AtEnd() const override;
  void Read(OutputRange& output) override;

  std::uint64_t Remaining() const { return remaining_; }

 private:
  std::uint64_t length_;
  std::uint64_t remaining_;
  DataReader& source_;
};

// Sits in front of a borrowed source; bytes pushed back are read again before the source's.
class PushBackDataReader : public DataReader {
 public:
  static constexpr std::size_t kPendingSize = 1024;

  explicit PushBackDataReader(DataReader& source) : source_(source) {}

  // Adds the bytes after those already pending; raises PushBackBufferOverflow (adding nothing)
  // when they do not fit.
  void PushBack(const char* begin, const char* end);
  void PushBack(TextRange range) { PushBack(range.begin(), range.end()); }

  void Rewind() override;
  bool AtEnd() const override { return !HasMore(); }
  bool HasMore() const override;
  DataReader& ReadExactly(char* begin, char* end) override;
  void Read(OutputRange& output) override;

  TextRange Pending() const { return pending_.Held(); }

 private:
  ByteBuffer<kPendingSize> pending_;
  DataReader& source_;
};
