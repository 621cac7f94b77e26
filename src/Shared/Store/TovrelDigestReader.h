#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/Store/ContentObject.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/Cancellation.h"
#include "platform/FileLocation.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "signing/MultipartSigned.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/DataTee.h"
#include "text/IntegerMaker.h"
#include "text/Transcoders.h"

class DatabaseConnection;
class Masthead;

// (site ID, Tovrel ID) of a content object.
struct ContentObjectKey {
  std::int32_t siteID = 0;
  std::int32_t id = 0;
  friend bool operator==(const ContentObjectKey& a, const ContentObjectKey& b) {
    return a.siteID == b.siteID && a.id == b.id;
  }
};
struct ContentObjectKeyHash {
  std::size_t operator()(const ContentObjectKey& key) const {
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>(key.siteID) * 65536u + static_cast<std::uint32_t>(key.id));
  }
};
using ContentObjectMap = std::unordered_map<ContentObjectKey, ContentObject, ContentObjectKeyHash>;

// Writes an imported message into the server's external object table. The server database layer,
// which lies above this one, installs it; with none installed a reader given a connection raises.
// A message of a signed part reaches it only once that part's signature has been judged, so
// `built.signatureVerdict` is final.
using ExternalObjectWriter = void (*)(DatabaseConnection& connection, const DatabaseObject& object,
                                      const ContentObject& built);
void InstallExternalObjectWriter(ExternalObjectWriter writer);

// A reader was given a database connection but no writer of external objects is installed.
class NoExternalObjectWriter : public DebuggableException {};

// A message, or the rest of a content file, that could not be read and was left out.
struct UnreadContent {
  AutoUString<UTF8> fileName;       // the content file's name within its folder
  std::optional<std::int32_t> id;   // the message's ID; none when the file's MIME structure broke
  AutoUString<UTF8> reason;
};

// Reads every ".tvf" file of the folder (any letter case; sub-folders and other files are passed
// over) into content objects keyed by (siteId, Tovrel ID); a later message with the same key
// replaces the earlier one. A missing folder reads nothing. A set cancel flag raises
// UserCancelled before the next file, and at the end of a file read while it was set.
// A message whose object cannot be made (no relevance, unknown character set, missing include,
// bad action settings ...) is logged as critical and left out alone; the messages around it are
// read. A file whose MIME structure breaks is logged as critical and its rest left out; the
// objects it gave before the break stay and the other files are still read. Each of these goes
// into `unread` when one is given.
// The signature of a signed content file is judged against the site's masthead when one is given:
// its objects are "verified" when a signer chains to a certificate that authorized the masthead and
// its signature covers the signed bytes, "unverified" otherwise (and always without a masthead);
// objects outside any signed part are "unsigned". The verdict is kept on each object and logged at
// debug, so a caller can refuse what is not verified.
void ParseTovrelDigest(const FileLocation& folder, TextRange siteName, std::int32_t siteId, const bool* cancel,
                       DatabaseConnection* connection, ContentObjectMap& result, const Masthead* masthead = nullptr,
                       std::vector<UnreadContent>* unread = nullptr);

// Reads one header value into one field of a stored object, converted from the ANSI code page.
class FieldReceiver : public DataReceiver {
 public:
  enum class Mode : std::uint8_t { kSet, kAdd };

  DataReceiver& Configure(DatabaseObject& object, TextRange name, Mode mode);
  void Begin() override { bytes_.clear(); }
  void Receive(const char* begin, const char* end) override { bytes_.append(begin, end); }
  void End() override;

 private:
  std::string bytes_;
  AutoUString<UTF8> name_;
  Mode mode_ = Mode::kSet;
  DatabaseObject* object_ = nullptr;
};

// Passes a message body on. A failure inside the body's chain becomes the message's fault and the
// rest of the body is passed over, so the reading of the file goes on with the next message.
class BodyFaultGuard : public LineReceiver {
 public:
  LineReceiver& Init(LineReceiver& target, AutoUString<UTF8>& fault) {
    target_ = &target;
    fault_ = &fault;
    failed_ = false;
    return *this;
  }
  void Begin(std::uint64_t offset) override {
    Guarded([&] { target_->Begin(offset); });
  }
  void Receive(const char* begin, const char* end) override {
    Guarded([&] { target_->Receive(begin, end); });
  }
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override {
    Guarded([&] { target_->LineBreak(breakStart, breakEnd); });
  }
  void End(std::uint64_t offset) override {
    Guarded([&] { target_->End(offset); });
  }

 private:
  template <class Call>
  void Guarded(Call&& call) {
    if (failed_) return;
    try {
      call();
    } catch (const StopRequest&) {
      throw;
    } catch (...) {
      Fail();
    }
  }
  // Called inside a handler: keeps the first failure's text.
  void Fail();

  LineReceiver* target_ = nullptr;
  AutoUString<UTF8>* fault_ = nullptr;
  bool failed_ = false;
};

// Collects a description body with its character set and stores it in the object at End: as
// "Body", or, for a description with markers, as "Message" and one numbered group of fields per
// link (links to web addresses become actions of their own).
class TovrelBodyReceiver : public UTextReceiver<IANANamedTextEncoding> {
 public:
  TovrelBodyReceiver() : builder_(1024) {}
  void Configure(DatabaseObject& object, const FileLocation& folder) {
    object_ = &object;
    folder_ = &folder;
    builder_.SetSizeHint(1024);
  }

  void Begin(const IANANamedTextEncoding& encoding) override { builder_.Begin(encoding); }
  void Receive(const char* begin, const char* end) override { builder_.Receive(begin, end); }
  void End() override;
  std::size_t LengthWith(const char* begin, const char* end) override { return builder_.LengthWith(begin, end); }

 private:
  DatabaseObject* object_ = nullptr;
  const FileLocation* folder_ = nullptr;
  UStringBuilder<IANANamedTextEncoding> builder_;
};

// Follows the nesting of one content file (a signed or bare digest, or a single message) and turns
// every Tovrel message into a content object of the result map.
class TovrelMIMEDigestReceiver : public MessagePartReceiver {
 public:
  TovrelMIMEDigestReceiver(TextRange digestFileName, TextRange siteName, std::int32_t siteId, const bool* cancel,
                           const FileLocation& folder, DatabaseConnection* connection, ContentObjectMap& result,
                           const Masthead* masthead = nullptr, std::vector<UnreadContent>* unread = nullptr);

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t offset) override;
  bool SplitsBody(std::uint64_t bodyStart, ContentTypeCode contentType) override;
  void EndSplitMessage(std::uint64_t offset, ContentTypeCode contentType) override;
  MessageSplitterFactory& SplitterFactory(ContentTypeCode contentType) override;
  ContentTypeCode DefaultPartType(ContentTypeCode parentType) override;

  // Clears the related flag and the ID and sets the content type back to text/plain.
  void Reset();
  // Imports the current message.
  void OnMessage();

 private:
  bool Cancelled() const { return cancel_ && *cancel_; }
  void ResetID();
  void ClearMessage();
  // Leaves the current message out for the reason, logged and kept in the unread list.
  void SkipMessage(std::int32_t id, TextRange reason);
  void EnterDigest();
  void LeaveDigest();
  // The verdict of the signed part whose message ends now.
  ContentSignatureVerdict JudgeSignedPart(AutoUString<UTF8>& reason);
  void LeaveSignedPart();
  // Logs the verdict and hands the object to the external object writer, if any.
  void Finish(const DatabaseObject& object, const ContentObject& built);

  // An object read inside a signed part, waiting for the part's verdict.
  struct PendingObject {
    ContentObjectKey key;
    std::unique_ptr<DatabaseObject> object;  // only when there is a connection to write to
  };

  const bool* cancel_;
  IntegerMaker idReader_;
  DatabaseObject object_;
  std::uint32_t currentID_ = 0;
  bool idSeen_ = false;
  std::string contentTypeText_;
  std::string typeText_;
  AutoUString<UTF8> digestFileName_;
  AutoUString<UTF8> fileName_;
  FileLocation folder_;
  DatabaseConnection* connection_;
  ContentObjectMap* result_;
  std::deque<std::vector<AutoUString<UTF8>>> parentRelevance_;
  std::deque<AutoUString<UTF8>> childDelay_;
  bool inRelated_ = false;
  bool firstPartPending_ = false;
  const Masthead* masthead_;
  std::vector<UnreadContent>* unread_;
  // Why the current message cannot be made; empty while nothing failed.
  AutoUString<UTF8> messageFault_;
  // One list per open signed part, innermost last.
  std::vector<std::vector<PendingObject>> signedParts_;
  DigestSplitterFactory digestFactory_;
  RFC822SplitterFactory rfc822Factory_;
  CheckSignatureSplitterFactory signatureFactory_;
  LineFlattener flattener_;
  BodyFaultGuard bodyGuard_;
  FieldReceiver fieldReceiver_;
  TovrelBodyReceiver bodyReceiver_;
  TextEncodingDataLabeller<IANANamedTextEncoding> labeller_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeFields_;
  StringReceiver rawTextReceiver_;
  DataTee2 contentTypeTee_;
};
