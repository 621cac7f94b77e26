/*
 * Three DataReader variants: a cursor over caller-owned constant bytes, a length-capped view of
 * another reader, and a front end that replays pushed-back bytes before its source's. The section
 * and push-back readers borrow their source and pass Rewind on to it. CopyFromRange copies as much
 * as fits and returns the uncopied rest, which is how cursors advance.
 */
#include "text/DataReaders.h"

#include <algorithm>

DataReader& ConstDataReader::ReadExactly(char* begin, char* end) {
  const std::size_t wanted = begin < end ? static_cast<std::size_t>(end - begin) : 0;
  if (wanted > Remaining().size()) throw NoMoreData();
  cursor_ = CopyFromRange(Remaining(), begin, end).begin();
  return *this;
}

void ConstDataReader::Read(OutputRange& output) {
  const TextRange rest = CopyFromRange(Remaining(), output.cursor, output.end);
  // The gap between the uncopied rest and the old cursor is the count of bytes just copied.
  output.cursor += rest.begin() - cursor_;
  cursor_ = rest.begin();
}

void SectionReader::Rewind() {
  source_.Rewind();
  remaining_ = length_;
}

bool SectionReader::AtEnd() const { return remaining_ == 0 || source_.AtEnd(); }

void SectionReader::Read(OutputRange& output) {
  if (remaining_ == 0) return;
  // The source sees no more room than the section has left, so it never reads past the section.
  OutputRange window = output;
  // Example: 10 bytes left and 100 bytes of room shrink the window to 10.
  if (remaining_ < window.Room()) window.end = window.cursor + remaining_;
  source_.Read(window);
  const std::size_t arrived = static_cast<std::size_t>(window.cursor - output.cursor);
  output.cursor = window.cursor;
  remaining_ -= std::min<std::uint64_t>(arrived, remaining_);
}

void PushBackDataReader::PushBack(const char* begin, const char* end) {
  const std::size_t n = begin < end ? static_cast<std::size_t>(end - begin) : 0;
  if (n > pending_.FreeRoom()) throw PushBackBufferOverflow();
  pending_.Append(begin, end);
}

void PushBackDataReader::Rewind() {
  source_.Rewind();
  pending_.Clear();
}

bool PushBackDataReader::HasMore() const { return !pending_.IsEmpty() || source_.HasMore(); }

DataReader& PushBackDataReader::ReadExactly(char* begin, char* end) {
  const std::size_t wanted = begin < end ? static_cast<std::size_t>(end - begin) : 0;
  const std::size_t pending = pending_.Size();
  if (pending == 0) {
    source_.ReadExactly(begin, end);
  } else if (pending >= wanted) {
    CopyFromRange(pending_.Held(), begin, end);
    pending_.Consume(wanted);
  } else {
    // All pending bytes go first, then the source supplies the rest after them.
    CopyFromRange(pending_.Held(), begin, end);
    pending_.Clear();
    source_.ReadExactly(begin + pending, end);
  }
  return *this;
}

void PushBackDataReader::Read(OutputRange& output) {
  const std::size_t pending = pending_.Size();
  if (pending == 0) return source_.Read(output);
  const std::size_t room = output.Room();
  CopyFromRange(pending_.Held(), output.cursor, output.end);
  // Room limits the copy, so only that much pending is consumed; the source is not touched.
  if (pending >= room) {
    output.cursor += room;
    pending_.Consume(room);
    return;
  }
  output.cursor += pending;
  pending_.Clear();
  source_.Read(output);
}
