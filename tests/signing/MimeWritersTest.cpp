/*
 * Checks the MIME writers by writing into FlatLines, which joins lines with CR LF, and comparing
 * whole texts. WriteMultipart keeps the call order the writers need: the outer headers first, then
 * a MultipartWriter set on the outer body, then for each part an inner MessageWriter over Part(0)
 * that ends its message before EndPart, and finally End on the multipart before the outer
 * EndMessage. One test reads that output back through the reader chain, and another writes files
 * for an outside Python reader.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "signing/MimeWriters.h"
#include "text/TextOperations.h"

namespace {

// Breaks go only between lines, so n lines give n-1 breaks and an empty vector sends nothing; both
// offsets are passed as 0.
void WriteBodyLines(LineReceiver& body, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) body.LineBreak(0, 0);
    body.Receive(lines[i].data(), lines[i].data() + lines[i].size());
  }
}

struct SamplePart {
  std::string subject;
  std::vector<std::string> body;
};

// A multipart body of messages, written through the writers into CR LF text.
std::string WriteMultipart(const std::vector<SamplePart>& parts, std::string* boundary, const char* subtype) {
  FlatLines out;
  MessageWriter outer(out);
  // The boundary is copied before any part is written; BadPartLinesRaise shows that a clashing
  // part line makes the writer pick a new boundary, which this copy would not follow.
  MultipartWriter multipart;
  *boundary = multipart.Boundary().Str();
  outer.BeginMessage(0);
  WriteSimpleHeader(outer, "MIME-Version", LiteralRange("1.0"));
  WriteHeaderValues(outer, "Content-Type",
                    {LiteralRange("multipart/"), CStringRange(subtype), LiteralRange("; boundary=\""), multipart.Boundary(),
                     LiteralRange("\"")});
  // The multipart writer must get the outer body as its output before Begin, and by then the
  // Content-Type naming its boundary is already written.
  multipart.SetOutput(outer.Body(0)).Begin(0);
  for (const SamplePart& part : parts) {
    MessageWriter inner(multipart.Part(0));
    inner.BeginMessage(0);
    WriteHeaderNamed(inner, LiteralRange("Subject"), StringRange(part.subject));
    WriteBodyLines(inner.Body(0), part.body);
    inner.EndMessage(0);
    multipart.EndPart(0);
  }
  multipart.End(0);
  outer.EndMessage(0);
  return out.text;
}

std::string WriteDigest(const std::vector<SamplePart>& parts, std::string* boundary) {
  return WriteMultipart(parts, boundary, "digest");
}

TEST(MessageWriterTest, DigestOfTwoMessagesIsWrittenExactly) {
  std::string boundary;
  const std::string text = WriteDigest({{"one", {"body 1"}}, {"two", {"body 2"}}}, &boundary);
  // The layout is the headers, the blank line ending them, then CR LF before the first delimiter;
  // each delimiter follows its part's last line on a new line, and the closing one adds "--".
  EXPECT_EQ(text, "MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=\"" + boundary +
                      "\"\r\n\r\n\r\n--" + boundary + "\r\nSubject: one\r\n\r\nbody 1\r\n--" + boundary +
                      "\r\nSubject: two\r\n\r\nbody 2\r\n--" + boundary + "--\r\n");
}

TEST(MessageWriterTest, AValueWithLineBreaksIsFoldedWithATab) {
  FlatLines out;
  MessageWriter writer(out);
  writer.BeginMessage(0);
  // CR LF, a bare LF and a bare CR each start a tab-led continuation line.
  WriteSimpleHeader(writer, "X-Long", LiteralRange("first\r\nsecond\nthird\rfourth"));
  writer.Body(0);
  writer.EndMessage(0);
  // A lone CR is a line break too: no bare CR can reach a reader that splits lines differently.
  EXPECT_EQ(out.text, "X-Long: first\r\n\tsecond\r\n\tthird\r\n\tfourth\r\n\r\n");
}

TEST(MessageWriterTest, HeaderNamesMustBePrintableAsciiWithoutColon) {
  // Empty, space, colon, tab, DEL, non-ASCII and CR LF names must each throw BadHeaderName while
  // the output is still empty.
  const std::string bad[] = {"", "X Space", "X:Colon", "X-Tab\t", std::string("X-\x7f"), "X-\xc3\xa9", "X-Line\r\nInjected"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    FlatLines out;
    MessageWriter writer(out);
    writer.BeginMessage(0);
    EXPECT_THROW(WriteHeaderNamed(writer, TextRange(name.data(), name.data() + name.size()), LiteralRange("v")),
                 BadHeaderName);
    EXPECT_EQ(out.text, "");
  }
  FlatLines out;
  MessageWriter writer(out);
  writer.BeginMessage(0);
  WriteSimpleHeader(writer, "X-All!#$%&'*+-.^_`|~09azAZ", LiteralRange("v"));
  EXPECT_EQ(out.text, "X-All!#$%&'*+-.^_`|~09azAZ: v\r\n");
}

TEST(MessageWriterTest, WhatIsWrittenReadsBackAsTheSameMessages) {
  const std::vector<SamplePart> parts = {
      {"one", {"body 1", "", "--not a delimiter", "-- x"}}, {"two", {}}, {"three", {"", "last"}}};
  std::string boundary;
  const std::string text = WriteDigest(parts, &boundary);
  MimeEventLog log;
  MessageLog client(log);
  MessagePartMaker reader;
  reader.SetClient(&client);
  MessageMaker messages(reader);
  LineMaker lines(messages);
  // Empty text pieces are not logged, so the empty lines in parts one and three add no entry, and
  // part two adds only its subject.
  SendDataRange(lines, StringRange(text));
  // Only the texts: offsets are the reader's business.
  std::string texts;
  // Each quoted log entry is one run of adjacent text pieces, so each one becomes a single field:
  // a header value or a body line.
  for (std::size_t at = 0; (at = log.Log().find("  \"", at)) != std::string::npos;) {
    const std::size_t end = log.Log().find("\"\n", at + 3);
    texts += log.Log().substr(at + 3, end - at - 3) + "|";
    at = end;
  }
  EXPECT_EQ(texts, "1.0|multipart/digest; boundary=\"" + boundary +
                       "\"|one|body 1|--not a delimiter|-- x|two|three|last|");
}

// A line made of "--", the boundary and more text is refused once its LineBreak completes it; the
// writer then picks a new boundary, and the line never reaches the output.
TEST(MultipartWriterTest, BadPartLinesRaise) {
  FlatLines out;
  MultipartWriter writer;
  const std::string before = writer.Boundary().Str();
  writer.SetOutput(out).Begin(0);
  LineReceiver& part = writer.Part(0);
  part.Begin(0);
  const std::string line = "--" + before + " in the body";
  part.Receive(line.data(), line.data() + line.size());
  EXPECT_THROW(part.LineBreak(0, 0), PartContainsPartBoundary);
  EXPECT_NE(writer.Boundary().Str(), before);
  EXPECT_EQ(out.text.find(" in the body"), std::string::npos);

  MultipartWriter second;
  second.SetOutput(out).Begin(0);
  LineReceiver& next = second.Part(0);
  next.Begin(0);
  EXPECT_THROW(next.Receive("a\nb", "a\nb" + 3), LineContainsLineBreak);
}

TEST(MultipartBoundaryTest, MadeBoundariesFollowTheRules) {
  const std::string prefix70(70, 'p'), prefix80(80, 'p');
  // With random, 32 characters follow the prefix, giving 32 for "" and 36 for "abc". A
  // 70-character prefix passes alone but fails once random text is added, and an 80-character one
  // with random overflows instead. Without random, an empty prefix, a trailing space or an '@' is
  // refused.
  const struct {
    std::string prefix;
    bool random;
    int error;  // 0 none, 1 BadMultipartBoundary, 2 DataOverflow
    std::size_t length;
  } kCases[] = {
      {"", true, 0, 32},        {"abc", true, 0, 36},     {"plain-given", false, 0, 11},
      {prefix70, true, 1, 0},   {"ends in space ", false, 1, 0}, {"", false, 1, 0},
      {"bad@char", false, 1, 0}, {prefix80, true, 2, 0},  {prefix70, false, 0, 70},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix + (c.random ? " + random" : ""));
    MultipartBoundaryText boundary;
    if (c.error == 1) {
      EXPECT_THROW(MakeMultipartBoundary(boundary, StringRange(c.prefix), c.random), BadMultipartBoundary);
    } else if (c.error == 2) {
      EXPECT_THROW(MakeMultipartBoundary(boundary, StringRange(c.prefix), c.random), DataOverflow);
    } else {
      MakeMultipartBoundary(boundary, StringRange(c.prefix), c.random);
      EXPECT_EQ(boundary.Length(), c.length);
      EXPECT_EQ(boundary.Range().Str().substr(0, c.prefix.size()), c.prefix);
    }
  }
  // Two default writers must draw different boundaries, using only the listed characters.
  MultipartWriter a, b;
  EXPECT_NE(a.Boundary().Str(), b.Boundary().Str());
  EXPECT_EQ(a.Boundary().Str().find_first_not_of(
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,./:=?"),
            std::string::npos);
}

// Writes samples for the independent reader run by mime_email_oracle.py: each sample is a file
// and the structure it must read as. Skipped unless the script asks for it.
TEST(MimeWriterOracleTest, WritesSamplesForPythonEmail) {
  // The script sets this to its output directory; without it the test is skipped.
  const char* dir = std::getenv("OSTREL_MIME_ORACLE_DIR");
  if (!dir) GTEST_SKIP() << "run by tests/signing/mime_email_oracle.py";
  const std::vector<SamplePart> parts = {{"first message", {"line 1", "", "--almost a delimiter", "end"}},
                                         {"empty body", {}},
                                         {"trailing blank", {"text  ", ""}}};
  std::string boundary;
  const std::string text = WriteMultipart(parts, &boundary, "mixed");
  std::ofstream(std::string(dir) + "/mixed.eml", std::ios::binary) << text;
  std::ofstream expected(std::string(dir) + "/mixed.expected", std::ios::binary);
  expected << "boundary " << boundary << "\n";
  // Body lines follow a space and are joined by a literal backslash-n, so {"text  ", ""} gives
  // "body text  \n" and an empty body gives just "body".
  for (const SamplePart& part : parts) {
    expected << "subject " << part.subject << "\nbody";
    for (std::size_t i = 0; i < part.body.size(); ++i) expected << (i ? "\\n" : " ") << part.body[i];
    expected << "\n";
  }

  FlatLines out;
  MessageWriter message(out);
  message.BeginMessage(0);
  WriteSimpleHeader(message, "X-Folded", LiteralRange("one\ntwo"));
  WriteHeaderOfRecord(message, "Subject", AutoUString<UTF8>(LiteralRange("plain")));
  WriteBodyLines(message.Body(0), {"a", "b"});
  message.EndMessage(0);
  std::ofstream(std::string(dir) + "/folded.eml", std::ios::binary) << out.text;
}

}  // namespace

namespace {

// Each routine must add exactly one field, in call order. The UTF-16 value comes out as UTF-8,
// WriteHeader's offsets 7 and 9 leave no trace, and the filter lowers ABC.
TEST(HeaderRoutinesTest, EveryFormWritesOneField) {
  FlatLines out;
  MessageWriter writer(out);
  writer.BeginMessage(0);
  WriteHeaderString(writer, "X-Utf16", TextRange16(u"Gr\u00F6\u00DFe", 5));
  WriteHeaderOfRecord(writer, "X-Record", AutoUString<UTF8>(LiteralRange("rec")));
  WriteHeaderNamedRecord(writer, LiteralRange("X-Named"), AutoUString<UTF8>(LiteralRange("named")));
  WriteHeader(writer, 7, "X-Offsets", LiteralRange("v"), 9);
  WriteSimpleFilteredHeader(writer, "X-Filtered", LiteralRange("ABC"), SharedCaseLoweringFilter());
  writer.Body(0);
  writer.EndMessage(0);
  // The literal is split after \x9F so that 'e' is not read as a further hex digit.
  EXPECT_EQ(out.text,
            "X-Utf16: Gr\xC3\xB6\xC3\x9F" "e\r\nX-Record: rec\r\nX-Named: named\r\nX-Offsets: v\r\nX-Filtered: abc\r\n\r\n");
}

}  // namespace
