#pragma once

// Receivers that write every MIME event they get into one text log, so that whole event streams can
// be compared. Adjacent byte pieces are joined in the log: a reader may cut text anywhere.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "text/Transcoders.h"

class MimeEventLog {
 public:
  void Event(const std::string& text) {
    log_ += text;
    log_ += '\n';
    inText_ = false;
  }
  void Text(const char* begin, const char* end) {
    if (begin == end) return;
    if (!inText_) {
      log_ += "  \"";
      inText_ = true;
    } else {
      log_.pop_back();
      log_.pop_back();
    }
    log_.append(begin, end);
    log_ += "\"\n";
  }
  const std::string& Log() const { return log_; }
  void Clear() {
    log_.clear();
    inText_ = false;
  }

 private:
  std::string log_;
  bool inText_ = false;
};

inline std::string N(std::uint64_t v) { return std::to_string(v); }

class LineLog : public LineReceiver {
 public:
  LineLog(MimeEventLog& log, std::string tag = "") : log_(&log), tag_(std::move(tag)) {}
  void Begin(std::uint64_t o) override { log_->Event(tag_ + "Begin(" + N(o) + ")"); }
  void Receive(const char* b, const char* e) override { log_->Text(b, e); }
  void LineBreak(std::uint64_t s, std::uint64_t e) override { log_->Event(tag_ + "Break(" + N(s) + "," + N(e) + ")"); }
  void End(std::uint64_t o) override { log_->Event(tag_ + "End(" + N(o) + ")"); }

 private:
  MimeEventLog* log_;
  std::string tag_;
};

// Logs a value as "VBegin", its text, "VEnd"; with a tag as "tag(", its text, ")".
class ValueLog : public DataReceiver {
 public:
  explicit ValueLog(MimeEventLog& log) : log_(&log), begin_("VBegin"), end_("VEnd") {}
  ValueLog(MimeEventLog& log, const std::string& tag) : log_(&log), begin_(tag + "("), end_(")") {}
  void Begin() override { log_->Event(begin_); }
  void Receive(const char* b, const char* e) override { log_->Text(b, e); }
  void End() override { log_->Event(end_); }

 private:
  MimeEventLog* log_;
  std::string begin_, end_;
};

// A MessagePartReceiver that logs; bodies of multipart types are split into nested messages, parts
// of a multipart/digest default to message/rfc822 and other parts to text/plain.
class MessageLog : public MessagePartReceiver {
 public:
  explicit MessageLog(MimeEventLog& log) : log_(&log), lines_(log), value_(log) {}

  void BeginMessage(std::uint64_t o) override { log_->Event("BeginMessage(" + N(o) + ")"); }
  DataReceiver& Header(std::uint64_t o, TextRange name) override {
    log_->Event("Header(" + N(o) + "," + name.Str() + ")");
    return value_;
  }
  void EndHeader(std::uint64_t o) override { log_->Event("EndHeader(" + N(o) + ")"); }
  LineReceiver& Body(std::uint64_t o) override {
    log_->Event("Body(" + N(o) + ")");
    return lines_;
  }
  void EndMessage(std::uint64_t o) override { log_->Event("EndMessage(" + N(o) + ")"); }

  bool SplitsBody(std::uint64_t o, ContentTypeCode code) override {
    const bool split = splitRfc822 ? (code / 4096 == 5 || code == ContentTypes::kMessageRfc822) : code / 4096 == 5;
    log_->Event("SplitsBody(" + N(o) + "," + Hex(code) + ")=" + (split ? "yes" : "no"));
    return split;
  }
  void EndSplitMessage(std::uint64_t o, ContentTypeCode code) override {
    log_->Event("EndSplitMessage(" + N(o) + "," + Hex(code) + ")");
  }
  MessageSplitterFactory& SplitterFactory(ContentTypeCode code) override {
    if (code == ContentTypes::kMessageRfc822) return rfc822_;
    return digest_;
  }
  ContentTypeCode DefaultPartType(ContentTypeCode parent) override {
    return parent == ContentTypes::kMultipartDigest ? ContentTypes::kMessageRfc822 : ContentTypes::kTextPlain;
  }

  static std::string Hex(ContentTypeCode code) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(code));
    return text;
  }

  bool splitRfc822 = false;

 private:
  MimeEventLog* log_;
  LineLog lines_;
  ValueLog value_;
  DigestSplitterFactory digest_;
  RFC822SplitterFactory rfc822_;
};

// Feeds the input to a LineMaker over `target` in the given pieces.
inline void FeedPieces(DataReceiver& target, const std::string& input, const std::vector<std::size_t>& cuts) {
  target.Begin();
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    target.Receive(input.data() + at, input.data() + cut);
    at = cut;
  }
  target.Receive(input.data() + at, input.data() + input.size());
  target.End();
}

// Runs `run` (which builds a fresh chain, feeds it through the given cuts and returns its log) whole,
// cut at every byte position, and in one-byte pieces; every run must give the whole run's log.
inline std::string ExpectSplitInvariant(const std::string& input,
                                        const std::function<std::string(const std::vector<std::size_t>&)>& run,
                                        std::vector<std::string>* failures) {
  const std::string whole = run({});
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    if (run({cut}) != whole) failures->push_back("cut at " + std::to_string(cut));
  }
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < input.size(); ++i) bytes.push_back(i);
  if (run(bytes) != whole) failures->push_back("one-byte pieces");
  return whole;
}

// Lines joined with CR LF into a string, as a file would hold them.
class FlatLines : public LineFlattener {
 public:
  FlatLines() { Init(LiteralRange("\r\n"), receiver_); }
  std::string text;

 private:
  StringReceiver receiver_{text};
};
