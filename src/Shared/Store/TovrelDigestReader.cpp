/*
 * Reads every .tvf file of a site folder as a MIME message and turns each Tovrel message in it
 * into a content object. ParseTovrelDigest drives a MessagePartMaker with one
 * TovrelMIMEDigestReceiver per file. The receiver routes each header into a field of its working
 * DatabaseObject and feeds the first body part through the labeller into TovrelBodyReceiver.
 * OnMessage builds the object when a message, or a whole multipart/related group, ends. Nested
 * digests push their Relevance clauses and ChildDelay onto stacks that later messages inherit.
 * Objects inside multipart/signed parts wait in signedParts_ until the signature is judged; only
 * then are they logged and handed to the installed ExternalObjectWriter.
 */
#include "Shared/Store/TovrelDigestReader.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

#include "foundation/DescribeCurrentException.h"
#include "foundation/IntervalExpression.h"
#include "http/URL.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "signing/FileListSignaturePolicy.h"
#include "signing/Masthead.h"
#include "text/TextOperations.h"

namespace {

// Process-wide writer that Finish loads for each write. It stays null until
// InstallExternalObjectWriter stores one.
std::atomic<ExternalObjectWriter> externalObjectWriter{nullptr};

constexpr std::size_t kMaxContentIDBytes = 256;

void LogDigestLine(TextRange level, TextRange text) {
  if (IsLogLevelEnabled(level)) LogStatement(level) << text;
}

std::string DecimalText(std::int64_t value) { return std::to_string(value); }

AutoUString<UTF8> Cat(std::initializer_list<TextRange> pieces) {
  AutoUString<UTF8> out;
  for (const TextRange& piece : pieces) out.Append(piece);
  return out;
}

// The content ID of a "cid:" link: what follows "cid:" up to a "#", percent escapes decoded, at most
// 256 bytes kept.
AutoUString<UTF8> LinkContentID(TextRange target) {
  // Drops the four bytes of "cid:". The only caller checks for the cid scheme first.
  TextRange rest = target.Sub(4);
  const char* hash = static_cast<const char*>(std::memchr(rest.begin(), '#', rest.size()));
  if (hash) rest = TextRange(rest.begin(), hash);
  char storage[kMaxContentIDBytes];
  OutputRange buffer(storage, sizeof storage);
  URLDecodeInto(rest, buffer);
  return AutoUString<UTF8>(buffer.Written());
}

bool HasTovrelExtension(TextRange path) {
  const std::string_view view = path.View();
  // rfind takes the last dot, so "a.b.tvf" qualifies and "a.tvf.bak" does not. The comparison
  // ignores ASCII case.
  const std::size_t dot = view.rfind('.');
  return dot != std::string_view::npos && EqualsIgnoreCaseAscii(path.Sub(dot), LiteralRange(".tvf"));
}

}  // namespace

void InstallExternalObjectWriter(ExternalObjectWriter writer) { externalObjectWriter.store(writer); }

DataReceiver& FieldReceiver::Configure(DatabaseObject& object, TextRange name, Mode mode) {
  // One FieldReceiver serves every header, so each Configure replaces the target of the one
  // before. It returns itself so Header can hand it straight to the parser.
  object_ = &object;
  name_.Assign(name);
  mode_ = mode;
  return *this;
}

void FieldReceiver::End() {
  const AutoUString<UTF8> value = ContentAnsiToUtf8(StringRange(bytes_));
  // The collected bytes become UTF-8 only when the header ends. kAdd writes through AddField, so
  // repeated headers such as x-relevant-when each leave a field.
  if (mode_ == Mode::kSet)
    object_->SetField(name_.Range_(), value.Range_());
  else
    object_->AddField(name_.Range_(), value.Range_());
}

void BodyFaultGuard::Fail() {
  failed_ = true;
  // Only the first fault is kept; later failures in the same message do not overwrite its
  // description.
  if (fault_->IsEmpty()) *fault_ = DescribeCurrentException();
}

void TovrelBodyReceiver::End() {
  builder_.End();
  const AutoUString<IANANamedTextEncoding> text = builder_.TakeResult();
  const std::unique_ptr<TovrelDescription> description = ReadTovrelDescription(*folder_, text);
  // With no Tovrel description the whole text becomes Body. us-ascii text goes through the ANSI
  // conversion, and any other charset through a named-encoding conversion to UTF-8, whose failure
  // is thrown.
  if (!description) {
    if (SameCharset(text.Encoding().Name(), LiteralRange("us-ascii"))) {
      object_->SetField(LiteralRange("Body"), ContentAnsiToUtf8(text.Range_()).Range_());
      return;
    }
    AutoUString<IANANamedTextEncoding> converted;
    const CharacterSetResult result = ConvertNamedEncoding(text.Encoded(), UTF8TextEncoding(), converted);
    if (!result.IsSuccess()) throw result;
    object_->SetField(LiteralRange("Body"), converted.Range_());
    return;
  }
  object_->SetField(LiteralRange("Message"), description->message);
  std::uint32_t number = 0;
  // Each link's prelink, text and postlink share its 1-based number, so the fields of one link can
  // be matched up.
  for (const DescriptionLink& link : description->links) {
    ++number;
    object_->AddField(LiteralRange("ActionDescriptionPrelink"), link.prelink, number);
    object_->AddField(LiteralRange("ActionDescriptionLink"), link.linkText, number);
    object_->AddField(LiteralRange("ActionDescriptionPostlink"), link.postlink, number);
    const URLInfo url(link.target);
    // A cid: link points at a part of the digest and records only its decoded content ID.
    if (url.HasScheme() && EqualsIgnoreCaseAscii(url.Scheme(), LiteralRange("cid"))) {
      object_->AddField(LiteralRange("ActionDescriptionContentID"), LinkContentID(link.target).Range_(), number);
      continue;
    }
    // Any other link becomes a URI action. The third link gets content-id "Link3", ActionType
    // text/x-uri, its target as ActionScript, and "Link3" as its numbered
    // ActionDescriptionContentID.
    const AutoUString<UTF8> id = Cat({LiteralRange("Link"), StringRange(DecimalText(number))});
    object_->AddField(LiteralRange("content-id"), id.Range_());
    object_->AddField(LiteralRange("ActionType"), LiteralRange("text/x-uri"));
    object_->AddField(LiteralRange("ActionScript"), link.target);
    object_->AddField(LiteralRange("ActionDescriptionContentID"), id.Range_(), number);
  }
}

TovrelMIMEDigestReceiver::TovrelMIMEDigestReceiver(TextRange digestFileName, TextRange siteName, std::int32_t siteId,
                                                   const bool* cancel, const FileLocation& folder,
                                                   DatabaseConnection* connection, ContentObjectMap& result,
                                                   const Masthead* masthead, std::vector<UnreadContent>* unread)
    : cancel_(cancel),
      idReader_(&currentID_),
      digestFileName_(digestFileName),
      fileName_(FileLocation(digestFileName).FileName()),
      folder_(folder),
      connection_(connection),
      result_(&result),
      masthead_(masthead),
      unread_(unread),
      labeller_(bodyReceiver_),
      contentTypeFields_(contentType_),
      rawTextReceiver_(contentTypeText_) {
  // siteID and siteName stay on object_ for every message of the file; ClearMessage does not touch
  // them.
  object_.siteID = siteId;
  object_.siteName.Assign(siteName);
  // A content-type header feeds both the parsed contentType_ (charset and multipart kind) and the
  // raw text that later becomes ActionType.
  contentTypeTee_.SetReceivers(contentTypeFields_, rawTextReceiver_);
  ResetID();
}

// After a reset OnMessage refuses the message until an x-tovrel-id header is read again.
void TovrelMIMEDigestReceiver::ResetID() {
  currentID_ = 0;
  idReader_.Begin();
  idSeen_ = false;
}

void TovrelMIMEDigestReceiver::Reset() {
  inRelated_ = false;
  ResetID();
  contentType_.Reset(ContentTypes::kTextPlain);
}

// Each message counts as text/plain until its content-type says otherwise. The body's charset is
// taken from that type.
void TovrelMIMEDigestReceiver::BeginMessage(std::uint64_t) { contentType_.Reset(ContentTypes::kTextPlain); }

DataReceiver& TovrelMIMEDigestReceiver::Header(std::uint64_t, TextRange name) {
  if (Cancelled()) return NullDataReceiver();
  struct Row {
    TextRange header;
    TextRange field;
    FieldReceiver::Mode mode;
  };
  using M = FieldReceiver::Mode;
  // kAdd rows keep one field per occurrence, so several x-relevant-when headers give several
  // Relevance fields, which EnterDigest collects as clauses.
  static constexpr Row kFieldRows[] = {
      {LiteralRange("actionsettings"), LiteralRange("ActionSettings"), M::kAdd},
      {LiteralRange("componentsxml"), LiteralRange("ComponentsXML"), M::kSet},
      {LiteralRange("content-id"), LiteralRange("content-id"), M::kAdd},
      {LiteralRange("groupspecificationxml"), LiteralRange("GroupSpecificationXML"), M::kSet},
      {LiteralRange("subject"), LiteralRange("Name"), M::kSet},
      {LiteralRange("successcriteria"), LiteralRange("SuccessCriteria"), M::kAdd},
      {LiteralRange("tovrelstreampropertiesxml"), LiteralRange("TovrelStreamProperties"), M::kSet},
      {LiteralRange("x-relevance-child-evaluation-period"), LiteralRange("ChildDelay"), M::kSet},
      {LiteralRange("x-relevance-evaluation-period"), LiteralRange("Delay"), M::kSet},
      {LiteralRange("x-relevant-when"), LiteralRange("Relevance"), M::kAdd},
      {LiteralRange("x-tovrel-category"), LiteralRange("Category"), M::kSet},
      {LiteralRange("x-tovrel-default-action"), LiteralRange("Default Action"), M::kSet},
      {LiteralRange("x-tovrel-download-size"), LiteralRange("Download Size"), M::kSet},
      {LiteralRange("x-tovrel-field"), LiteralRange("TovrelField"), M::kAdd},
      {LiteralRange("x-tovrel-source"), LiteralRange("Source"), M::kSet},
      {LiteralRange("x-tovrel-source-id"), LiteralRange("Source ID"), M::kSet},
      {LiteralRange("x-tovrel-source-release-date"), LiteralRange("Source Release Date"), M::kSet},
      {LiteralRange("x-tovrel-source-severity"), LiteralRange("Source Severity"), M::kSet},
      {LiteralRange("x-tovrel-target"), LiteralRange("Target"), M::kSet},
  };
  for (const Row& row : kFieldRows)
    if (name == row.header) return fieldReceiver_.Configure(object_, row.field, row.mode);
  if (name == LiteralRange("x-tovrel-id")) {
    // idReader_ parses the value into currentID_; idSeen_ only records that the header was
    // present.
    idSeen_ = true;
    return idReader_;
  }
  if (name == LiteralRange("content-type")) {
    // The target is set again because rawTextReceiver_ also serves x-tovrel-type below.
    rawTextReceiver_.SetTarget(&contentTypeText_);
    return contentTypeTee_;
  }
  if (name == LiteralRange("x-tovrel-type")) {
    rawTextReceiver_.SetTarget(&typeText_);
    return rawTextReceiver_;
  }
  // Read and dropped.
  if (name == LiteralRange("date") || name == LiteralRange("mime-version") || name == LiteralRange("organization"))
    return NullDataReceiver();
  // Any other header, "character-set" and "x-tovrel-modification-time" included, keeps its name.
  const AutoUString<UTF8> field = Cat({LiteralRange("MIME_"), ContentAnsiToUtf8(name).Range_()});
  return fieldReceiver_.Configure(object_, field.Range_(), FieldReceiver::Mode::kAdd);
}

LineReceiver& TovrelMIMEDigestReceiver::Body(std::uint64_t) {
  if (Cancelled()) return IgnoreReceiverInstance();
  // Inside multipart/related every part after the first is an action. It adds its raw content type
  // as ActionType and its body, lines joined by "\n", as ActionScript.
  if (inRelated_ && !firstPartPending_) {
    object_.AddField(LiteralRange("ActionType"), StringRange(contentTypeText_));
    return bodyGuard_.Init(
        flattener_.Init(LiteralRange("\n"),
                        fieldReceiver_.Configure(object_, LiteralRange("ActionScript"), FieldReceiver::Mode::kAdd)),
        messageFault_);
  }
  // The first part, or the body of a plain message, is the description body, decoded in the
  // charset of its content type.
  bodyReceiver_.Configure(object_, folder_);
  firstPartPending_ = false;
  // An unknown charset records the message's fault and ignores the body, so OnMessage later skips
  // the message with that reason. StopRequest still propagates.
  try {
    labeller_.SetEncoding(IANANamedTextEncoding(contentType_.Charset()));
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    if (messageFault_.IsEmpty()) messageFault_ = DescribeCurrentException();
    return IgnoreReceiverInstance();
  }
  return bodyGuard_.Init(flattener_.Init(LiteralRange("\n"), labeller_), messageFault_);
}

void TovrelMIMEDigestReceiver::EndMessage(std::uint64_t) {
  // Inside multipart/related the object is built once, when the whole group ends in
  // EndSplitMessage.
  if (!inRelated_) OnMessage();
}

bool TovrelMIMEDigestReceiver::SplitsBody(std::uint64_t, ContentTypeCode contentType) {
  if (Cancelled()) return false;
  // Returning true makes the parser read the body as parts. A signed part opens a new level of
  // pending objects, and both signed and rfc822 parts reset the ID so each message must state its
  // own.
  switch (contentType) {
    case ContentTypes::kMultipartDigest:
      EnterDigest();
      return true;
    case ContentTypes::kMultipartRelated:
      inRelated_ = true;
      firstPartPending_ = true;
      return true;
    case ContentTypes::kMultipartSigned:
      signedParts_.emplace_back();
      ResetID();
      return true;
    case ContentTypes::kMessageRfc822:
      ResetID();
      return true;
    default:
      return false;
  }
}

void TovrelMIMEDigestReceiver::EndSplitMessage(std::uint64_t, ContentTypeCode contentType) {
  if (contentType == ContentTypes::kMultipartDigest) {
    LeaveDigest();
  } else if (contentType == ContentTypes::kMultipartRelated) {
    // A related group carries one Tovrel, so it is built before related mode ends.
    OnMessage();
    inRelated_ = false;
    firstPartPending_ = false;
  } else if (contentType == ContentTypes::kMultipartSigned) {
    LeaveSignedPart();
  }
}

ContentSignatureVerdict TovrelMIMEDigestReceiver::JudgeSignedPart(AutoUString<UTF8>& reason) {
  // Gives kVerified only when signatures and digests were read, a masthead is known, and
  // verification, policy and authorization all pass. Every other way out is kUnverified with a
  // reason.
  VerifiedSignatures* signatures = signatureFactory_.OpenCollector();
  const HashSet* digests = signatureFactory_.OpenDigests();
  if (!signatures || !digests) {
    reason.Assign(LiteralRange("no signature was read"));
    return ContentSignatureVerdict::kUnverified;
  }
  if (!masthead_) {
    reason.Assign(LiteralRange("no masthead of the site is known"));
    return ContentSignatureVerdict::kUnverified;
  }
  try {
    signatures->Verify(*digests);
    // The site's content is signed as its file list is: by a signer that chains to a certificate
    // that authorized the masthead.
    FileListSignaturePolicy policy(false, 0, false, false, TextRange());
    policy.SetMasthead(masthead_->Signatures());
    signatures->ApplyPolicy(policy);
    signatures->RequireAuthorized();
    return ContentSignatureVerdict::kVerified;
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    reason = DescribeCurrentException();
    return ContentSignatureVerdict::kUnverified;
  }
}

void TovrelMIMEDigestReceiver::LeaveSignedPart() {
  // An end with no open signed level does nothing.
  if (signedParts_.empty()) return;
  std::vector<PendingObject> pending = std::move(signedParts_.back());
  signedParts_.pop_back();
  AutoUString<UTF8> reason;
  const ContentSignatureVerdict verdict = JudgeSignedPart(reason);
  if (!reason.IsEmpty())
    LogDigestLine(LiteralRange("debug"), Cat({LiteralRange("Signature of "), digestFileName_.Range_(),
                                            LiteralRange(" not verified: "), reason.Range_()})
                                           .Range_());
  // An outer signed part may still vouch for what this one did not.
  if (verdict != ContentSignatureVerdict::kVerified && !signedParts_.empty()) {
    // The moved objects stay unjudged until the outer signed part ends.
    for (PendingObject& entry : pending) signedParts_.back().push_back(std::move(entry));
    return;
  }
  // Entries no longer in the result map are skipped. entry.object is null only without a
  // connection, and then Finish only logs, so object_ is never written in its place.
  for (const PendingObject& entry : pending) {
    const auto found = result_->find(entry.key);
    if (found == result_->end()) continue;
    found->second.signatureVerdict = verdict;
    Finish(entry.object ? *entry.object : object_, found->second);
  }
}

void TovrelMIMEDigestReceiver::Finish(const DatabaseObject& object, const ContentObject& built) {
  LogDigestLine(LiteralRange("debug"), Cat({LiteralRange("Tovrel #"), StringRange(DecimalText(built.id)),
                                        LiteralRange(" signature: "), ContentSignatureVerdictName(built.signatureVerdict)})
                                       .Range_());
  // Without a connection the object is only logged. With one, a missing writer raises
  // NoExternalObjectWriter.
  if (!connection_) return;
  const ExternalObjectWriter writer = externalObjectWriter.load();
  if (!writer) throw NoExternalObjectWriter();
  writer(*connection_, object, built);
}

MessageSplitterFactory& TovrelMIMEDigestReceiver::SplitterFactory(ContentTypeCode contentType) {
  // Digest and related parts share one splitter. Signed parts use the factory that also collects
  // the signatures JudgeSignedPart reads, and everything else is split as message/rfc822.
  if (contentType == ContentTypes::kMultipartDigest || contentType == ContentTypes::kMultipartRelated)
    return digestFactory_;
  if (contentType == ContentTypes::kMultipartSigned) return signatureFactory_;
  return rfc822Factory_;
}

ContentTypeCode TovrelMIMEDigestReceiver::DefaultPartType(ContentTypeCode parentType) {
  // Parts of a digest default to message/rfc822, as MIME digests do; all other parts default to
  // text/plain.
  return parentType == ContentTypes::kMultipartDigest ? ContentTypes::kMessageRfc822 : ContentTypes::kTextPlain;
}

void TovrelMIMEDigestReceiver::EnterDigest() {
  // The digest's own headers were read into object_. Its Relevance clauses become one level of
  // parent relevance, and object_ is then cleared so the first child starts empty.
  std::vector<AutoUString<UTF8>> clauses;
  for (const DatabaseObjectField& field : object_.fields)
    if (field.name.Range_() == LiteralRange("Relevance")) clauses.push_back(field.contents);
  parentRelevance_.push_back(std::move(clauses));
  // push_front puts the innermost digest's delay first when OnMessage tries them.
  childDelay_.push_front(AutoUString<UTF8>(object_.GetField(LiteralRange("ChildDelay"), 0)));
  object_.ClearFields();
  object_.name.Clear();
  messageFault_.Clear();
  ResetID();
}

void TovrelMIMEDigestReceiver::LeaveDigest() {
  // An end with no matching enter leaves the stacks as they are.
  if (!parentRelevance_.empty()) parentRelevance_.pop_back();
  if (!childDelay_.empty()) childDelay_.pop_front();
}

void TovrelMIMEDigestReceiver::ClearMessage() {
  object_.ClearFields();
  // A message without "subject" must not carry the name of the message before it.
  object_.name.Clear();
  typeText_.clear();
  messageFault_.Clear();
  ResetID();
}

void TovrelMIMEDigestReceiver::SkipMessage(std::int32_t id, TextRange reason) {
  LogDigestLine(LiteralRange("critical"), Cat({LiteralRange("Skipping Tovrel #"), StringRange(DecimalText(id)),
                                               LiteralRange(" of "), digestFileName_.Range_(), LiteralRange(": "),
                                               reason})
                                              .Range_());
  // The reason is copied into the unread entry before ClearMessage empties the message.
  if (unread_) unread_->push_back(UnreadContent{fileName_, id, AutoUString<UTF8>(reason)});
  ClearMessage();
}

void TovrelMIMEDigestReceiver::OnMessage() {
  if (Cancelled()) return ClearMessage();
  // Three checks on the ID: the header came, it held a digit, and the reader did not stop.
  if (!idSeen_ || !idReader_.SeenDigit() || idReader_.Stopped()) {
    LogDigestLine(LiteralRange("critical"),
                  Cat({LiteralRange("Tovrel ID is invalid! Skipping Tovrel "), object_.name.Range_()}).Range_());
    return ClearMessage();
  }
  const auto id = static_cast<std::int32_t>(currentID_);
  const std::string idText = DecimalText(id);
  // Only a type name that TryTovrelTypeFromName accepts is stored. An unknown type drops the whole
  // message, logged only at debug level.
  if (!typeText_.empty()) {
    if (!TryTovrelTypeFromName(StringRange(typeText_))) {
      LogDigestLine(LiteralRange("debug"), Cat({LiteralRange("Tovrel #"), StringRange(idText),
                                            LiteralRange(" has an unknown x-tovrel-type.  Skipping...")})
                                           .Range_());
      return ClearMessage();
    }
    object_.SetField(LiteralRange("Tovrel Type"), StringRange(typeText_));
  }
  LogDigestLine(LiteralRange("debug"), Cat({LiteralRange("Importing Tovrel #"), StringRange(idText)}).Range_());
  if (object_.name.IsEmpty())
    LogDigestLine(LiteralRange("debug"),
                  Cat({LiteralRange("Tovrel #"), StringRange(idText), LiteralRange(" has no subject.")}).Range_());
  object_.id = id;
  object_.SetField(LiteralRange("Digest File Name"), digestFileName_.Range_());
  // Added outermost digest first, and each level's clauses in header order.
  for (const std::vector<AutoUString<UTF8>>& level : parentRelevance_)
    for (const AutoUString<UTF8>& clause : level) object_.AddField(LiteralRange("Parent Relevance"), clause.Range_());
  // An own x-relevance-evaluation-period wins. Otherwise the innermost non-empty ChildDelay that
  // parses as an interval supplies Delay, so an inner "" and an outer "1 day" give "1 day".
  if (object_.GetField(LiteralRange("Delay"), 0).empty()) {
    for (const AutoUString<UTF8>& childDelay : childDelay_) {
      if (!childDelay.IsEmpty() && ParseIntervalWithUnits(childDelay.Range_())) {
        object_.SetField(LiteralRange("Delay"), childDelay.Range_());
        break;
      }
    }
  }

  // A body fault is acted on only now, once the ID is known, so the skip names the message.
  if (!messageFault_.IsEmpty()) {
    const AutoUString<UTF8> reason = messageFault_;
    return SkipMessage(id, reason.Range_());
  }

  ContentObject built;
  const PropertyTable properties;
  // Any failure to build, except a stop request, skips just this message with its description.
  try {
    BuildContentObject(object_, properties, built);
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    return SkipMessage(id, DescribeCurrentException().Range_());
  }
  const ContentObjectKey key{built.siteID, built.id};
  // Outside any signed part the object is final at once and marked unsigned.
  if (signedParts_.empty()) {
    built.signatureVerdict = ContentSignatureVerdict::kUnsigned;
    Finish(object_, built);
  } else {
    // Judged, logged and written when the signed part ends and its signature has been read.
    built.signatureVerdict = ContentSignatureVerdict::kUnverified;
    PendingObject entry{key, nullptr};
    // A copy of object_ is kept only when it will be written, because ClearMessage empties object_
    // below.
    if (connection_) entry.object = std::make_unique<DatabaseObject>(object_);
    signedParts_.back().push_back(std::move(entry));
  }
  (*result_)[key] = std::move(built);
  ClearMessage();
}

void ParseTovrelDigest(const FileLocation& folder, TextRange siteName, std::int32_t siteId, const bool* cancel,
                       DatabaseConnection* connection, ContentObjectMap& result, const Masthead* masthead,
                       std::vector<UnreadContent>* unread) {
  for (FileLoop loop(folder, LiteralRange("*.*")); loop.HasItem(); loop.Next()) {
    // Checked before each file, so a stop set between files ends the walk.
    if (cancel && *cancel) throw UserCancelled();
    const FileItem item = loop.Current();
    // "*.*" lists every entry. Directories are skipped, and HasTovrelExtension keeps only .tvf
    // files.
    if (item.FindData().attributes & kFileAttributeDirectory) continue;
    const FileLocation& location = item.Location();
    if (!HasTovrelExtension(location.Range())) continue;
    // A fresh receiver per file, so the ID, relevance stacks and signed levels never carry over
    // between files. The result map and the unread list are shared.
    TovrelMIMEDigestReceiver receiver(location.Range(), siteName, siteId, cancel, folder, connection, result, masthead,
                                      unread);
    MessagePartMaker maker;
    maker.SetClient(&receiver);
    try {
      ReadMessageFile(location, maker);
    } catch (const StopRequest&) {
      maker.Reset();
      throw;
    } catch (...) {
      // Any other failure abandons only this file: it is logged and recorded as unread with no ID.
      // Objects already put in result stay, and the walk goes on.
      maker.Reset();
      const AutoUString<UTF8> reason = DescribeCurrentException();
      LogDigestLine(LiteralRange("critical"),
                    Cat({LiteralRange("Skipping content file "), location.Range(), LiteralRange(": "), reason.Range_()})
                        .Range_());
      if (unread) unread->push_back(UnreadContent{location.FileName(), std::nullopt, reason});
    }
    // A stop during the file dropped the rest of it: never let that pass for a complete read, even
    // when no file follows.
    if (cancel && *cancel) throw UserCancelled();
  }
}
