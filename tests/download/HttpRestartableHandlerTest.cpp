/*
 * Tests drive HttpRestartableHandler, which downloads into "<name>_tmp" next to a "<name>_hash"
 * file of per-block SHA-256 records. It resumes after the last block whose digest still matches
 * and checks the response head against the expected range and size. Only when the whole-content
 * digest matches does it produce the final file and remove both side files. The fixture makes job
 * folder "5" in a temporary directory, fills one DownloadSpec and calls Setup. Each test then
 * calls PrepareResume, and either feeds the handler directly (SetStatus, ResponseHead, BeginBody,
 * BodyData) or runs FetchWithSocketClient against a scripted local server. A last test checks
 * DownloadJobState's retry backoff.
 */
#include "download/HttpRestartableHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "download/DownloadItem.h"
#include "download/JobThread.h"
#include "foundation/DateTime.h"
#include "http/HttpErrors.h"
#include "platform/Sockets.h"
#include "signing/OpenSSLStartup.h"
#include "support/EndlessPeer.h"
#include "support/HexDigest.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

namespace {

// The bytes are deterministic, so tests can rebuild expected content and digests. Adding i/251
// stops the pattern from repeating every 256 bytes, so equal-length blocks hash differently.
std::string Content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The hash file a download of `bytes` leaves: the tag record, then one record per whole block.
std::string HashFileOf(const std::string& bytes) {
  // The "hash2.0" tag is zero-padded to a 64-byte record, and each whole 10000-byte block adds a
  // 64-character hex digest. A 25000-byte file gets two digests; its trailing 5000 bytes get none.
  std::string file("hash2.0");
  file.resize(64, '\0');
  for (std::size_t at = 0; at + 10000 <= bytes.size(); at += 10000) file += Sha256Hex(bytes.substr(at, 10000));
  return file;
}

class HttpRestartableHandlerTest : public ::testing::Test {
 protected:
  // Runs before every test, because the handler hashes with OpenSSL and fetches open sockets.
  void SetUp() override {
    InitializeOpenSSL(0);
    StartSocketSystem(0, 0);
  }

  // The algorithm is always sha256. An empty sizeText means no expected size, and an empty hash
  // means no expected digest. diskLimits and maxBytes are passed through to Setup.
  void SetupHandler(HttpRestartableHandler& handler, const std::string& url, const std::string& sizeText,
                    const std::string& hash = "", bool diskLimits = false, std::uint64_t maxBytes = 0) {
    item.sizeText = AutoUString<UTF8>(ViewRange(sizeText));
    item.hashValue = AutoUString<UTF8>(ViewRange(hash));
    item.hashAlgorithm = AutoUString<UTF8>(LiteralRange("sha256"));
    handler.Setup(item, ViewRange(url), FileLocation(folder.string()), LiteralRange("file.bin"), 0, 0, TextRange(),
                  false, 0, 0, 0, diskLimits, maxBytes, 0);
  }
  // Takes the Range header's value out of the request the handler would send; the header is
  // assumed to be present.
  std::string Range(HttpRestartableHandler& handler) {
    HttpHeaderWriter writer;
    handler.WriteRequestHeaders(writer);
    const std::string text = writer.Lines();
    const std::size_t at = text.find("Range: ");
    return text.substr(at + 7, text.find("\r\n", at) - at - 7);
  }

  TempDir dir;
  // The handler works in folder "5"; the disk-limit test also creates a sibling folder "7".
  std::filesystem::path folder = [this] {
    std::filesystem::create_directories(dir.Path() / "5");
    return dir.Path() / "5";
  }();
  DownloadSpec item;
};

// With 25000 bytes, two blocks verify, so the download resumes at 20000 and the request asks for
// "bytes=20000-".
TEST_F(HttpRestartableHandlerTest, ResumesAtTheVerifiedBoundary) {
  const std::string content = Content(25000);
  WriteWholeFile((folder / "file.bin_tmp").string(), content);
  WriteWholeFile((folder / "file.bin_hash").string(), HashFileOf(content));
  HttpRestartableHandler handler;
  SetupHandler(handler, "http://x/", "");
  EXPECT_TRUE(handler.PrepareResume());
  EXPECT_EQ(handler.ReceivedSize(), 20000u);
  EXPECT_EQ(Range(handler), "bytes=20000-");

  // A damaged second block keeps only the first.
  std::string damaged = content;
  // Flipping one bit in the second block breaks its digest, so only the first block's 10000 bytes
  // are kept.
  damaged[15000] ^= 1;
  WriteWholeFile((folder / "file.bin_tmp").string(), damaged);
  EXPECT_TRUE(handler.PrepareResume());
  EXPECT_EQ(handler.ReceivedSize(), 10000u);

  // A hash file of another format starts over and goes.
  WriteWholeFile((folder / "file.bin_hash").string(), "hash1.0" + std::string(57, '\0'));
  EXPECT_TRUE(handler.PrepareResume());
  EXPECT_EQ(handler.ReceivedSize(), 0u);
  EXPECT_EQ(Range(handler), "bytes=0-");
  EXPECT_FALSE(std::filesystem::exists(folder / "file.bin_hash"));

  // A final file already there needs no fetch.
  WriteWholeFile((folder / "file.bin").string(), "done");
  // An existing final file makes PrepareResume return false and removes the leftover work file.
  EXPECT_FALSE(handler.PrepareResume());
  EXPECT_FALSE(std::filesystem::exists(folder / "file.bin_tmp"));
}

// The Content-Range must start exactly at the resumed size, end at total-1 and use the "bytes"
// unit. Its total must equal the expected size. A total beyond 64 bits counts as a bad range, and
// an unparseable expected size counts as bad content. A 200 answer starts over at 0, 503 means
// busy and 404 is a bad status. Each failure keeps the 20000 verified bytes.
TEST_F(HttpRestartableHandlerTest, ResponseHeadChecks) {
  struct Case {
    const char* name;
    std::uint32_t status;
    const char* head;
    const char* expectedSize;
    int outcome;  // 0 passes, 1 bad range, 2 size mismatch, 3 busy, 4 bad status, 5 bad content
    std::uint64_t receivedAfter;
  };
  const Case cases[] = {
      {"exact range", 206, "content-range: bytes 20000-99999/100000\r\n", "100000", 0, 20000},
      {"range one short", 206, "content-range: bytes 20000-99998/100000\r\n", "100000", 1, 20000},
      {"other total", 206, "content-range: bytes 20000-99999/100000\r\n", "99999", 2, 20000},
      {"other start", 206, "content-range: bytes 10000-99999/100000\r\n", "100000", 1, 20000},
      {"no bytes unit", 206, "content-range: items 20000-99999/100000\r\n", "", 1, 20000},
      {"total beyond 64 bits", 206, "content-range: bytes 20000-99999/99999999999999999999\r\n", "", 1, 20000},
      {"bad expected size", 206, "content-range: bytes 20000-99999/100000\r\n", "12x", 5, 20000},
      {"whole file again", 200, "content-length: 100000\r\n", "100000", 0, 0},
      {"busy", 503, "", "", 3, 20000},
      {"missing", 404, "", "", 4, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Content(20000);
    WriteWholeFile((folder / "file.bin_tmp").string(), content);
    WriteWholeFile((folder / "file.bin_hash").string(), HashFileOf(content));
    HttpRestartableHandler handler;
    SetupHandler(handler, "http://x/", c.expectedSize);
    ASSERT_TRUE(handler.PrepareResume());
    ASSERT_EQ(handler.ReceivedSize(), 20000u);
    handler.SetStatus(c.status);
    if (c.status == 200) handler.SetContentLength(100000);
    const TextRange head = CStringRange(c.head);
    switch (c.outcome) {
      case 0: EXPECT_NO_THROW(handler.ResponseHead(head)); break;
      case 1: EXPECT_THROW(handler.ResponseHead(head), HttpRestartableBadRangeSpecifier); break;
      case 2: EXPECT_THROW(handler.ResponseHead(head), HttpRestartableSizeMismatch); break;
      case 3: EXPECT_THROW(handler.ResponseHead(head), HttpRestartableServerBusy); break;
      case 4: EXPECT_THROW(handler.ResponseHead(head), HttpRestartableBadHttpStatus); break;
      default: EXPECT_THROW(handler.ResponseHead(head), HttpRestartableBadContent); break;
    }
    EXPECT_EQ(handler.ReceivedSize(), c.receivedAfter);
  }
}

// The server cuts the first answer after 35000 of 100000 bytes, which holds three whole blocks, so
// the second request must ask for "bytes=30000-". With the right digest, the final file equals the
// content and both side files are gone. With 64 zeros as the digest, the fetch throws a hash
// mismatch, leaves no final file and removes the work file.
TEST_F(HttpRestartableHandlerTest, CutDownloadResumesAndCommitsOnlyVerifiedContent) {
  const std::string content = Content(100000);
  const std::string hash = Sha256Hex(content);
  for (const bool rightDigest : {true, false}) {
    SCOPED_TRACE(rightDigest);
    std::filesystem::remove(folder / "file.bin");
    int attempt = 0;
    ScriptedHttpServer server([&](const std::string& head, int) {
      // The attempt counter tells the first request from the resumed one. The first request must
      // also start at 0 and carry the fixed User-Agent line.
      if (attempt++ == 0) {
        EXPECT_NE(head.find("Range: bytes=0-\r\n"), std::string::npos);
        EXPECT_NE(head.find("User-Agent: Morvex QXLGather 11.0.7.61\r\n"), std::string::npos);
        return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + content.substr(0, 35000), true};
      }
      EXPECT_NE(head.find("Range: bytes=30000-\r\n"), std::string::npos);
      return ScriptedAnswer{"HTTP/1.1 206 Partial\r\nContent-Range: bytes 30000-99999/100000\r\nContent-Length: 70000\r\n\r\n" +
                                content.substr(30000),
                            true};
    });
    DownloadConnectionSettings settings;
    {
      HttpRestartableHandler handler;
      SetupHandler(handler, server.Url("/f"), "100000", rightDigest ? hash : std::string(64, '0'));
      ASSERT_TRUE(handler.PrepareResume());
      EXPECT_THROW(FetchWithSocketClient(handler, settings, 10000000, true), Http_err_SHORT_RESPONSE);
      EXPECT_FALSE(handler.IsComplete());
      // Closing the files before the handler is destroyed lets the next handler reopen the same
      // work and hash files.
      handler.Files().Close();
    }
    HttpRestartableHandler handler;
    SetupHandler(handler, server.Url("/f"), "100000", rightDigest ? hash : std::string(64, '0'));
    ASSERT_TRUE(handler.PrepareResume());
    EXPECT_EQ(handler.ReceivedSize(), 30000u);
    if (rightDigest) {
      FetchWithSocketClient(handler, settings, 10000000, true);
      EXPECT_TRUE(handler.IsComplete());
      EXPECT_EQ(ReadWholeFile((folder / "file.bin").string()), content);
      EXPECT_FALSE(std::filesystem::exists(folder / "file.bin_tmp"));
      EXPECT_FALSE(std::filesystem::exists(folder / "file.bin_hash"));
    } else {
      EXPECT_THROW(FetchWithSocketClient(handler, settings, 10000000, true), HttpRestartableHashMismatch);
      EXPECT_FALSE(std::filesystem::exists(folder / "file.bin"));
      EXPECT_FALSE(std::filesystem::exists(folder / "file.bin_tmp"));
    }
  }
}

// A server that sends more than the stated size of the file, saying so or not: the body is cut off
// at the stated size or refused at its head, no final file appears, and no work file of it stays.
TEST_F(HttpRestartableHandlerTest, BodyPastTheStatedSizeIsCutOff) {
  const struct {
    const char* name;
    const char* head;
  } kCases[] = {
      {"no length", "HTTP/1.0 200 OK\r\n\r\n"},
      {"whole-file range, endless body", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-999/1000\r\n\r\n"},
      {"whole-file range, longer length",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 4294967296\r\n\r\n"},
      {"length beyond the file", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each answer would send up to 64 MiB, far more than the expected 1000 bytes.
    EndlessPeer server({.head = c.head, .piece = std::string(65536, 'b'), .capBytes = 64ull << 20});
    HttpRestartableHandler handler;
    SetupHandler(handler, server.Url("/f"), "1000");
    ASSERT_TRUE(handler.PrepareResume());
    DownloadConnectionSettings settings;
    EXPECT_THROW(FetchWithSocketClient(handler, settings, 10000000, true), HttpRestartableSizeMismatch);
    handler.Files().Close();
    // Fewer than 16 MiB sent shows the handler stopped reading early instead of draining the
    // endless body.
    EXPECT_LT(server.BodyBytesSent(), 16u << 20);
    EXPECT_FALSE(std::filesystem::exists(folder / "file.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder / "file.bin_hash"));
    // A head refused before its body leaves the empty work file of the fresh start.
    EXPECT_TRUE(!std::filesystem::exists(folder / "file.bin_tmp") || std::filesystem::file_size(folder / "file.bin_tmp") == 0);
  }
}

// A resumed answer whose range fits but whose length is more than the part still missing: refused
// at its head, before a byte of its body reaches the work file, and the verified prefix stays for
// the next attempt.
TEST_F(HttpRestartableHandlerTest, ResumedAnswerLongerThanTheMissingPartKeepsThePrefix) {
  // Only 80000 bytes are missing, but Content-Length announces 100000. The head must be refused
  // before any body byte is written, so the work file still holds exactly the 20000-byte prefix
  // and its hash file is unchanged.
  const std::string content = Content(100000);
  const std::string prefix = content.substr(0, 20000);
  WriteWholeFile((folder / "file.bin_tmp").string(), prefix);
  WriteWholeFile((folder / "file.bin_hash").string(), HashFileOf(prefix));
  // The announced length is the whole file's, and so many bytes follow.
  ScriptedHttpServer server([&](const std::string&, int) {
    return ScriptedAnswer{"HTTP/1.1 206 Partial\r\nContent-Range: bytes 20000-99999/100000\r\nContent-Length: 100000\r\n\r\n" +
                              content.substr(20000) + std::string(20000, 'w'),
                          true};
  });
  HttpRestartableHandler handler;
  SetupHandler(handler, server.Url("/f"), "100000");
  ASSERT_TRUE(handler.PrepareResume());
  ASSERT_EQ(handler.ReceivedSize(), 20000u);
  DownloadConnectionSettings settings;
  EXPECT_THROW(FetchWithSocketClient(handler, settings, 10000000, true), HttpRestartableSizeMismatch);
  handler.Files().Close();
  EXPECT_FALSE(std::filesystem::exists(folder / "file.bin"));
  ASSERT_TRUE(std::filesystem::exists(folder / "file.bin_tmp"));
  EXPECT_EQ(ReadWholeFile((folder / "file.bin_tmp").string()), prefix);
  EXPECT_EQ(ReadWholeFile((folder / "file.bin_hash").string()), HashFileOf(prefix));
  // A fresh handler resumes from the same verified 20000 bytes.
  HttpRestartableHandler next;
  SetupHandler(next, server.Url("/f"), "100000");
  ASSERT_TRUE(next.PrepareResume());
  EXPECT_EQ(next.ReceivedSize(), 20000u);
}

// The work file is 19000 bytes, but only 10000 verify. Without truncation, the 'z' bytes beyond
// 12000 would remain after the 2000-byte resumed body and the final file would not equal the
// content.
TEST_F(HttpRestartableHandlerTest, ShorterAnswerLeavesNoStaleTail) {
  // A work file longer than its verified prefix: the resumed body replaces everything after it.
  const std::string content = Content(12000);
  std::string work = content.substr(0, 10000) + std::string(9000, 'z');
  WriteWholeFile((folder / "file.bin_tmp").string(), work);
  WriteWholeFile((folder / "file.bin_hash").string(), HashFileOf(content.substr(0, 10000)));
  ScriptedHttpServer server([&](const std::string&, int) {
    return ScriptedAnswer{"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10000-11999/12000\r\nContent-Length: 2000\r\n\r\n" +
                              content.substr(10000),
                          true};
  });
  HttpRestartableHandler handler;
  SetupHandler(handler, server.Url("/f"), "");
  ASSERT_TRUE(handler.PrepareResume());
  DownloadConnectionSettings settings;
  FetchWithSocketClient(handler, settings, 10000000, true);
  EXPECT_EQ(ReadWholeFile((folder / "file.bin").string()), content);
}

// Cancel before the fetch makes it throw HttpHandlerCANCEL and leaves no final file.
TEST_F(HttpRestartableHandlerTest, CancelStopsTheDownload) {
  ScriptedHttpServer server([&](const std::string&, int) {
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true};
  });
  HttpRestartableHandler handler;
  SetupHandler(handler, server.Url("/f"), "");
  ASSERT_TRUE(handler.PrepareResume());
  handler.Cancel();
  DownloadConnectionSettings settings;
  EXPECT_THROW(FetchWithSocketClient(handler, settings, 10000000, true), HttpHandlerCANCEL);
  EXPECT_FALSE(std::filesystem::exists(folder / "file.bin"));
}

// Slot n records the content length as a 4-byte little-endian value at offset 4*(n-1). 5 GiB does
// not fit, so it is recorded as 0xFFFFFFFF. The recorded number comes from SetContentLength, not
// from the "x" in the head.
TEST_F(HttpRestartableHandlerTest, SizeSideFile) {
  const struct {
    std::uint32_t slot;
    std::uint64_t size;
    std::uint32_t recorded;
  } kCases[] = {{1, 100000, 100000}, {3, 5ull << 30, 0xFFFFFFFFu}};
  const std::string sideFile = dir / "sizes";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slot);
    HttpRestartableHandler handler;
    item.sizeText = AutoUString<UTF8>();
    handler.Setup(item, LiteralRange("http://x/"), FileLocation(folder.string()), LiteralRange("file.bin"), c.slot, 0,
                  TextRange(), false, 0, 0, 0, false, 0, 0);
    handler.SetSizeFilePath(FileLocation(sideFile));
    ASSERT_TRUE(handler.PrepareResume());
    handler.SetStatus(200);
    handler.SetContentLength(c.size);
    handler.ResponseHead(LiteralRange("content-length: x\r\n"));
    const std::string bytes = ReadWholeFile(sideFile);
    ASSERT_GE(bytes.size(), 4u * c.slot);
    std::uint32_t value = 0;
    // Assembles the four bytes from the highest to the lowest, reading them as little-endian.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[4 * (c.slot - 1) + i]);
    EXPECT_EQ(value, c.recorded);
  }
}

TEST_F(HttpRestartableHandlerTest, DiskLimitFreesOtherDownloads) {
  std::filesystem::create_directories(dir.Path() / "7" / "named");
  WriteWholeFile((dir.Path() / "7" / "named" / "old.bin").string(), std::string(6000, 'o'));
  // The handler is given 5 and 7, and folder "7" holds a 6000-byte file in "named" that may be
  // freed.
  HttpRestartableHandler handler({5, 7});
  SetupHandler(handler, "http://x/", "", "", true, 5000);
  ASSERT_TRUE(handler.PrepareResume());
  handler.SetStatus(200);
  handler.ResponseHead(TextRange());
  handler.BeginBody();
  const std::string data(8000, 'd');
  // Writing 8000 bytes past the 5000-byte limit deletes old.bin and appends its name with a
  // newline to "7/removed". The next 8000 bytes find nothing left to free and throw.
  EXPECT_NO_THROW(handler.BodyData(ViewRange(data)));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "7" / "named" / "old.bin"));
  EXPECT_EQ(ReadWholeFile((dir.Path() / "7" / "removed").string()), "old.bin\n");
  // Nothing left to free.
  EXPECT_THROW(handler.BodyData(ViewRange(data)), HttpRestartableDiskLimitExceeded);
  handler.Files().Close();
}

// No saved state allows a retry at once. After four attempts the wait is 8 minutes, which is 1
// doubled for each attempt after the first, so a failure stamped in the current minute blocks the
// retry. Moving that failure back 8 minutes allows it again.
TEST(DownloadJobStateTest, RetryIntervalDoubles) {
  TempDir dir;
  DownloadJobState state;
  state.Init(FileLocation(dir.Path().string()));
  std::uint32_t interval = 0;
  EXPECT_TRUE(state.MayRetryNow(1, 60, interval));
  state.attempts = 4;
  state.lastFailureMinutes = static_cast<std::uint32_t>(CurrentTimeMicroseconds() / 60000000);
  state.Write();
  EXPECT_FALSE(state.MayRetryNow(1, 60, interval));
  EXPECT_EQ(interval, 8u);
  state.lastFailureMinutes -= 8;
  state.Write();
  EXPECT_TRUE(state.MayRetryNow(1, 60, interval));
  // After the work file is cleared, Read reports no saved state, and tag keeps the value it holds.
  state.ClearDownloadWorkFile();
  EXPECT_FALSE(state.Read());
  EXPECT_EQ(state.tag, 20u);
}

}  // namespace
