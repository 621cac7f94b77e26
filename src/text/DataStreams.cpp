/*
 * Implements the byte-stream plumbing declared in the header. Readers are pulled into windows,
 * receivers are driven through Begin, Receive and End, and filters sit between the two through
 * DataFilterer. PumpReaderToReceiver and SendDataRange open and close a receiver around the bytes.
 * FilterDataRange wraps the receiver in a DataFilterer, which cuts each Receive into 1024-byte
 * filtered windows; its End drains the filter's pending output before closing the target.
 * VectorAppender and BufferFiller forget their borrowed targets at End. OwnedByteString and the
 * NonEmptyOrSharedEmpty helpers share one static empty text, so empty strings point at it instead
 * of allocating, and Free must skip it.
 */
#include "text/DataStreams.h"

#include <algorithm>

DataReceiver& DataReceiver::Write(const char* begin, const char* end) {
  Receive(begin, end);
  return *this;
}

bool DataReader::HasMore() const { return !AtEnd(); }

// Loops Read until the window is full, and stops early when a Read stores nothing, so a reader
// that never advances cannot spin. With a 10-byte window and 6 bytes left, the 6 are stored, the
// loop ends with 4 bytes of room, and NoMoreData is raised with those 6 bytes left in place.
DataReader& DataReader::ReadExactly(char* begin, char* end) {
  OutputRange window(begin, end);
  while (!window.IsFull() && HasMore()) {
    char* const before = window.cursor;
    Read(window);
    if (window.cursor == before) break;  // nothing came: the reader is at its end
  }
  if (!window.IsFull()) throw NoMoreData();
  return *this;
}

void DataFilter::Filter(TextRange& input, OutputRange& output) { CopyThrough(input, output); }

bool DataFilter::IsFinished() const { return true; }

void DataFilter::Finish(OutputRange&) {}

// With 10 input bytes and 4 bytes of room, 4 are copied and 6 stay in input for the next call;
// moving input's begin is how the caller learns what was consumed.
void DataFilter::CopyThrough(TextRange& input, OutputRange& output) {
  const std::size_t n = std::min(input.size(), output.Room());
  if (n == 0) return;
  std::memcpy(output.cursor, input.begin(), n);
  output.cursor += n;
  input.begin_ += n;
}

void DataFilter::Process(const char* begin, const char* end, OutputRange& output) {
  TextRange input(begin, end);
  // An empty range makes no Filter call, so filters never see empty input through this path.
  if (!input.empty()) Filter(input, output);
}

// Never destroyed, so receivers and readers held by static objects stay usable during exit.
NullDataFilter& NullDataFilter::Instance() {
  static NullDataFilter* const instance = new NullDataFilter();
  return *instance;
}

IgnoreDataReceiver& NullDataReceiver() {
  static IgnoreDataReceiver* const instance = new IgnoreDataReceiver();
  return *instance;
}

EmptyDataReader& NullDataReader() {
  static EmptyDataReader* const instance = new EmptyDataReader();
  return *instance;
}

void DataFilterer::Begin() { target_.Begin(); }

// Feeds the input through the filter one stack window at a time and hands each window to the
// target until all input is consumed. A filter that takes input without producing output gives the
// target an empty Receive.
void DataFilterer::Receive(const char* begin, const char* end) {
  TextRange input(begin, end);
  char window[kWindowSize];
  while (!input.empty()) {
    OutputRange output(window, kWindowSize);
    const char* const before = input.begin();
    filter_.Filter(input, output);
    // Neither input consumed nor output written means the next turn would be identical, so the
    // loop could never end.
    if (input.begin() == before && output.cursor == window) throw DataFilterStalled();
    target_.Receive(window, output.cursor);
  }
}

// Finish gets a fresh window on each turn until IsFinished; the default DataFilter is finished at
// once, so only the target's End runs.
void DataFilterer::End() {
  char window[kWindowSize];
  while (!filter_.IsFinished()) {
    OutputRange output(window, kWindowSize);
    filter_.Finish(output);
    // An empty window is accepted only when that Finish call also completed the filter.
    if (output.cursor == window && !filter_.IsFinished()) throw DataFilterStalled();
    target_.Receive(window, output.cursor);
  }
  return target_.End();
}

// The one 4096-byte stack buffer is reused for every chunk, so the receiver must take or copy each
// chunk during its Receive.
void PumpReaderToReceiver(DataReader& reader, DataReceiver& receiver) {
  receiver.Begin();
  char buffer[4096];
  while (reader.HasMore()) {
    OutputRange output(buffer, sizeof buffer);
    reader.Read(output);
    receiver.Receive(buffer, output.cursor);
    // The empty chunk is still passed on before the break, since receivers accept empty ranges.
    if (output.cursor == buffer) break;  // an empty read means the reader is at its end
  }
  return receiver.End();
}

void SendDataRange(DataReceiver& receiver, const char* begin, const char* end) {
  receiver.Begin();
  receiver.Receive(begin, end);
  return receiver.End();
}

void FilterDataRange(DataReceiver& receiver, const char* begin, const char* end, DataFilter& filter) {
  // The filterer lives only for this call, while the filter keeps its state afterwards, because
  // nothing here resets it.
  DataFilterer filterer(receiver, filter);
  return SendDataRange(filterer, begin, end);
}

AutoUString<UTF8> FilterRangeToUString(TextRange range, DataFilter& filter) {
  AutoUString<UTF8> result;
  UStringAppender<UTF8> appender(result);
  FilterDataRange(appender, range.begin(), range.end(), filter);
  return result;
}

std::string FilterRangeToStdString(const char* begin, const char* end, DataFilter& filter) {
  std::string result;
  StdStringAppender appender(result);
  FilterDataRange(appender, begin, end, filter);
  return result;
}

void VectorAppender::Receive(const char* begin, const char* end) {
  // A null target means Receive came before SetTarget or after End, which clears it.
  if (!target_) throw NoDataTarget();
  if (begin < end) target_->insert(target_->end(), begin, end);
}

// Moves the window's cursor back to its start, discarding what an earlier stream wrote into it.
void BufferFiller::Begin() {
  if (target_) target_->Reset();
}

void BufferFiller::Receive(const char* begin, const char* end) {
  if (!target_ || !filter_) throw NullBufferFiller();
  // This is a single Filter step, so when the window fills, the rest of the range is dropped, and
  // Finish is never called.
  filter_->Process(begin, end, *target_);
}

void BufferFiller::End() {
  target_ = nullptr;
  filter_ = nullptr;
}

void StringVectorAppender::Append(TextRange text) {
  if (function_)
    target_->push_back(function_(text));
  else
    target_->emplace_back(text);
}

// A reversed destination counts as zero room, so the source comes back unchanged; with a 5-byte
// source and 3 bytes of room, 3 are copied and the returned range holds the last 2.
TextRange CopyFromRange(TextRange source, char* destinationBegin, char* destinationEnd) {
  const std::size_t room =
      destinationBegin < destinationEnd ? static_cast<std::size_t>(destinationEnd - destinationBegin) : 0;
  const std::size_t n = std::min(source.size(), room);
  if (n) std::memcpy(destinationBegin, source.begin(), n);
  return TextRange(source.begin() + n, source.end());
}

namespace {
// Its single byte is a NUL, so an empty range over it is also an empty C string; constinit fixes
// it before dynamic initialisation, so static objects may use it.
constinit char streamsSharedEmptyText[1] = {0};
}  // namespace

const char* SharedEmptyText() { return streamsSharedEmptyText; }

TextRange NonEmptyOrSharedEmpty(TextRange range) {
  if (!range.empty()) return range;
  return TextRange(streamsSharedEmptyText, streamsSharedEmptyText);
}

TextRange NonEmptyOrSharedEmptyOptional(TextRange range) {
  // Only a null begin counts as absent; an empty range with a non-null begin is moved onto the
  // shared text.
  if (range.begin() == nullptr) return TextRange();
  return NonEmptyOrSharedEmpty(range);
}

// The source is left null, not empty, so its destructor frees nothing.
OwnedByteString::OwnedByteString(OwnedByteString&& other) noexcept : begin_(other.begin_), end_(other.end_) {
  other.begin_ = other.end_ = nullptr;
}

OwnedByteString& OwnedByteString::operator=(OwnedByteString&& other) noexcept {
  if (this != &other) {
    Free();
    begin_ = other.begin_;
    end_ = other.end_;
    other.begin_ = other.end_ = nullptr;
  }
  return *this;
}

// Empty input points at the shared text instead of allocating; non-empty input gets one extra byte
// for the trailing NUL.
void OwnedByteString::Assign(TextRange range) {
  const std::size_t n = range.size();
  // The copy is made before the old one is freed: the range may lie inside it.
  char* fresh = streamsSharedEmptyText;
  if (n) {
    fresh = new char[n + 1];
    std::memcpy(fresh, range.begin(), n);
    fresh[n] = 0;
  }
  Free();
  begin_ = fresh;
  end_ = fresh + n;
}

void OwnedByteString::Assign(const OwnedByteString& other) {
  if (this == &other) return;
  // A null source gives a null copy, so null and empty stay distinct.
  if (other.IsNull()) {
    Free();
    begin_ = end_ = nullptr;
    return;
  }
  Assign(other.Range());
}

void OwnedByteString::Free() noexcept {
  // The shared empty text is static storage and must never reach delete[].
  if (begin_ && begin_ != streamsSharedEmptyText) delete[] begin_;
}
