#pragma once

// Push sinks, pull sources and transformation steps through which every byte of the system moves,
// with their null objects, adapters and the small receivers the rest of the code builds on.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// A ReadExactly that cannot fill its range.
OSTREL_EXCEPTION(NoMoreData, DebuggableException);
// BufferFiller::Receive without a filter or a target window.
OSTREL_EXCEPTION(NullBufferFiller, DebuggableException);
// More bytes pushed back than the free storage of a PushBackDataReader holds.
OSTREL_EXCEPTION(PushBackBufferOverflow, DebuggableException);
// An appender or maker was given bytes before it was given a target.
OSTREL_EXCEPTION(NoDataTarget, DebuggableException);
// A filter neither took input nor gave output although it had both; driving it on would never end.
OSTREL_EXCEPTION(DataFilterStalled, DebuggableException);

// A writable window over caller-owned bytes. The bytes written so far are [start, cursor); writers
// store at the cursor and advance it, and never move end or start.
struct OutputRange {
  char* cursor = nullptr;
  char* end = nullptr;
  char* start = nullptr;

  OutputRange() = default;
  OutputRange(char* begin, char* limit) : cursor(begin), end(limit), start(begin) {}
  OutputRange(char* begin, std::size_t size) : OutputRange(begin, begin + size) {}

  std::size_t Room() const { return cursor < end ? static_cast<std::size_t>(end - cursor) : 0; }
  bool IsFull() const { return cursor >= end; }
  std::size_t WrittenSize() const { return static_cast<std::size_t>(cursor - start); }
  TextRange Written() const { return TextRange(start, cursor); }
  void Reset() { cursor = start; }

  void Put(char byte) {
    if (cursor >= end) throw DataOverflow();
    *cursor++ = byte;
  }
  // All or nothing: a range that does not fit raises before any byte is stored.
  void Append(const char* begin, const char* finish) {
    const std::size_t n = begin < finish ? static_cast<std::size_t>(finish - begin) : 0;
    if (n > Room()) throw DataOverflow();
    if (n) std::memcpy(cursor, begin, n);
    cursor += n;
  }
  void Append(TextRange r) { Append(r.begin(), r.end()); }
  // Accounts for n bytes that the caller stored at the cursor itself.
  void Advance(std::size_t n) {
    if (n > Room()) throw DataOverflow();
    cursor += n;
  }
};

// Anything that accepts bytes.
class DataWriter {
 public:
  virtual DataWriter& Write(const char* begin, const char* end) = 0;

 protected:
  // Writers are never deleted through this base.
  ~DataWriter() = default;
};

// The push sink: Begin, then Receive any number of times (empty ranges included), then End.
class DataReceiver : public DataWriter {
 public:
  DataReceiver& Write(const char* begin, const char* end) override;
  virtual ~DataReceiver() = default;
  virtual void Begin() = 0;
  virtual void Receive(const char* begin, const char* end) = 0;
  virtual void End() = 0;
};

// The pull source. A Read into a window with room that stores nothing leaves AtEnd true; the loops
// that drive readers stop on such a read, so a faulty reader cannot make them spin.
class DataReader {
 public:
  virtual ~DataReader() = default;
  virtual void Rewind() = 0;
  virtual bool AtEnd() const = 0;
  virtual bool HasMore() const;
  // Fills the whole of [begin, end) or raises NoMoreData; bytes already placed stay where they are.
  virtual DataReader& ReadExactly(char* begin, char* end);
  virtual void Read(OutputRange& output) = 0;
};

// A transformation step between a producer and a sink; keeps its own state between calls.
class DataFilter {
 public:
  virtual ~DataFilter() = default;
  // Consumes from input and writes into output until either runs out. Default: CopyThrough.
  virtual void Filter(TextRange& input, OutputRange& output);
  // True when no output is pending.
  virtual bool IsFinished() const;
  // Emits pending output after the last input; called with fresh room until IsFinished.
  virtual void Finish(OutputRange& output);

  // Copies min(input length, room) bytes and advances both.
  static void CopyThrough(TextRange& input, OutputRange& output);
  // One Filter step over a non-empty range, without Finish, for callers that sized the output.
  void Process(const char* begin, const char* end, OutputRange& output);
};

class IgnoreDataReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char*, const char*) override {}
  void End() override {}
};

class EmptyDataReader : public DataReader {
 public:
  void Rewind() override {}
  bool AtEnd() const override { return true; }
  bool HasMore() const override { return false; }
  void Read(OutputRange&) override {}
};

class NullDataFilter : public DataFilter {
 public:
  // The process-wide instance; it lives until the process ends.
  static NullDataFilter& Instance();
};

// The process-wide null objects; they live until the process ends and carry no state.
IgnoreDataReceiver& NullDataReceiver();
EmptyDataReader& NullDataReader();

// Runs a filter between the bytes it receives and its target, through 1024-byte windows. Both are
// borrowed. The filter is not reset at Begin: its owner resets it.
class DataFilterer : public DataReceiver {
 public:
  static constexpr std::size_t kWindowSize = 1024;

  DataFilterer(DataReceiver& target, DataFilter& filter) : target_(target), filter_(filter) {}
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  DataReceiver& target_;
  DataFilter& filter_;
};

// Begin, the whole reader through a 4096-byte buffer, End.
void PumpReaderToReceiver(DataReader& reader, DataReceiver& receiver);
// Begin, one Receive of the range, End.
void SendDataRange(DataReceiver& receiver, const char* begin, const char* end);
inline void SendDataRange(DataReceiver& receiver, TextRange range) {
  return SendDataRange(receiver, range.begin(), range.end());
}
// Begin, one Receive per range in order (empty ranges too), End: the ranges form one stream.
template <class Iterator>
void SendDataRanges(DataReceiver& receiver, Iterator first, Iterator last) {
  receiver.Begin();
  for (; first != last; ++first) {
    const TextRange range = *first;
    receiver.Receive(range.begin(), range.end());
  }
  return receiver.End();
}
// Begin, one Receive of the range and End through a DataFilterer over (receiver, filter).
void FilterDataRange(DataReceiver& receiver, const char* begin, const char* end, DataFilter& filter);
// The filter's whole output for the range.
AutoUString<UTF8> FilterRangeToUString(TextRange range, DataFilter& filter);
std::string FilterRangeToStdString(const char* begin, const char* end, DataFilter& filter);

using ByteVector = std::vector<unsigned char>;

// Appends what it receives to a borrowed byte vector. End forgets the vector, so each stream needs
// SetTarget first.
class VectorAppender : public DataReceiver {
 public:
  VectorAppender() = default;
  explicit VectorAppender(ByteVector* target) : target_(target) {}
  void SetTarget(ByteVector* target) { target_ = target; }
  ByteVector* Target() const { return target_; }
  void Begin() override {}
  void Receive(const char* begin, const char* end) override;
  void End() override { target_ = nullptr; }

 private:
  ByteVector* target_ = nullptr;
};

// Appends what it receives to a caller's standard string; earlier content is kept.
class StdStringAppender : public DataReceiver {
 public:
  explicit StdStringAppender(std::string& target) : target_(target) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    if (begin < end) target_.append(begin, end);
  }
  void End() override {}

 private:
  std::string& target_;
};

// Appends what it receives to a borrowed text as code units. End forgets the text.
template <class Enc>
class UStringAppender : public DataReceiver {
  static_assert(sizeof(typename Enc::Unit) == 1, "bytes are appended as 8-bit code units");

 public:
  UStringAppender() = default;
  explicit UStringAppender(AutoUString<Enc>& target) : target_(&target) {}
  void SetTarget(AutoUString<Enc>* target) { target_ = target; }
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    if (!target_) throw NoDataTarget();
    target_->Append(typename AutoUString<Enc>::Range(begin, end));
  }
  void End() override { target_ = nullptr; }

 private:
  AutoUString<Enc>* target_ = nullptr;
};

// Fills a caller's window through a filter, one Filter step per Receive: bytes that do not fit are
// dropped. Target and filter are borrowed and set again before each use; End forgets both.
class BufferFiller : public DataReceiver {
 public:
  BufferFiller() = default;
  BufferFiller(OutputRange* target, DataFilter* filter) : target_(target), filter_(filter) {}
  void SetTarget(OutputRange* target) { target_ = target; }
  void SetFilter(DataFilter* filter) { filter_ = filter; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  OutputRange* target_ = nullptr;
  DataFilter* filter_ = nullptr;
};

// Collects texts into a borrowed vector, passed through a stored function when there is one.
class StringVectorAppender {
 public:
  using TextFunction = std::function<AutoUString<UTF8>(TextRange)>;

  explicit StringVectorAppender(std::vector<AutoUString<UTF8>>& target, TextFunction function = {})
      : target_(&target), function_(std::move(function)) {}
  void Append(TextRange text);
  void operator()(TextRange text) { Append(text); }

 private:
  std::vector<AutoUString<UTF8>>* target_;
  TextFunction function_;
};

// Copies min(source length, destination room) bytes; returns the source advanced past them.
TextRange CopyFromRange(TextRange source, char* destinationBegin, char* destinationEnd);

// One process-wide empty NUL-terminated text, so that empty ranges never hold null pointers.
const char* SharedEmptyText();
// The range itself when not empty, else an empty range over the shared empty text.
TextRange NonEmptyOrSharedEmpty(TextRange range);
// As NonEmptyOrSharedEmpty, but a range whose begin is null stays (null, null).
TextRange NonEmptyOrSharedEmptyOptional(TextRange range);

// An owned copy of some bytes followed by a NUL, the shared empty text when empty, or null when
// nothing was assigned (or a null string was).
class OwnedByteString {
 public:
  OwnedByteString() = default;
  explicit OwnedByteString(TextRange range) { Assign(range); }
  OwnedByteString(const OwnedByteString& other) { Assign(other); }
  OwnedByteString(OwnedByteString&& other) noexcept;
  OwnedByteString& operator=(const OwnedByteString& other) {
    Assign(other);
    return *this;
  }
  OwnedByteString& operator=(OwnedByteString&& other) noexcept;
  OwnedByteString& operator=(TextRange range) {
    Assign(range);
    return *this;
  }
  ~OwnedByteString() { Free(); }

  void Assign(TextRange range);
  void Assign(const OwnedByteString& other);

  bool IsNull() const { return begin_ == nullptr; }
  const char* Begin() const { return begin_; }
  const char* End() const { return end_; }
  // NUL-terminated, or null when the string is null.
  const char* CStr() const { return begin_; }
  TextRange Range() const { return TextRange(begin_, end_); }
  std::size_t Length() const { return static_cast<std::size_t>(end_ - begin_); }

 private:
  void Free() noexcept;

  char* begin_ = nullptr;
  char* end_ = nullptr;
};

// Held bytes [start, start + size) in inline storage of N bytes, for readers that keep a few bytes
// between calls. Copies stay valid: the storage is addressed by count, not by stored pointers.
template <std::size_t N>
class ByteBuffer {
 public:
  static constexpr std::size_t kCapacity = N;

  char* Start() { return storage_; }
  const char* Start() const { return storage_; }
  char* End() { return storage_ + size_; }
  const char* End() const { return storage_ + size_; }
  char* Limit() { return storage_ + N; }
  TextRange Held() const { return TextRange(storage_, storage_ + size_); }
  std::size_t Size() const { return size_; }
  std::size_t FreeRoom() const { return N - size_; }
  bool IsEmpty() const { return size_ == 0; }

  // The free storage as a window; SetEnd(window.cursor) keeps what was written into it.
  OutputRange FreeWindow() { return OutputRange(End(), Limit()); }
  void SetEnd(char* end) {
    if (end < storage_ || end > storage_ + N) throw DataOverflow();
    size_ = static_cast<std::size_t>(end - storage_);
  }
  // All or nothing: bytes that do not fit raise DataOverflow and nothing is added.
  void Append(const char* begin, const char* end) {
    const std::size_t n = begin < end ? static_cast<std::size_t>(end - begin) : 0;
    if (n > FreeRoom()) throw DataOverflow();
    if (n) std::memcpy(storage_ + size_, begin, n);
    size_ += n;
  }
  // Drops n bytes from the front and moves the rest down to the start.
  void Consume(std::size_t n) {
    if (n == 0) return;
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(storage_, storage_ + n, size_ - n);
    size_ -= n;
  }
  void Clear() { size_ = 0; }

 private:
  std::size_t size_ = 0;
  char storage_[N];
};
