#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Shared/Store/ActionScript.h"
#include "Shared/Store/ActionSettings.h"
#include "Shared/Store/ActionSettingsVocabulary.h"
#include "Shared/Store/BaselineComponents.h"
#include "Shared/Store/ContentKinds.h"
#include "Shared/Store/ContentParameters.h"
#include "Shared/Store/DescriptionText.h"
#include "Shared/Store/IssuingFields.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/TargetingData.h"
#include "Shared/Store/XmlChildReaders.h"
#include "foundation/DateTime.h"
#include "text/AutoUString.h"
#include "text/CompressedText.h"
#include "text/TextOperations.h"
#include "text/TextRange.h"

class DatabaseObject;

// What was learned of the signature of the content file a message came from.
enum class ContentSignatureVerdict : std::uint8_t {
  kUnsigned = 0,    // the file was no multipart/signed message
  kUnverified = 1,  // signed, but no masthead of the site was known or no signer passed its check
  kVerified = 2,    // a signer chains to the site's masthead and its signature covers the content
};
TextRange ContentSignatureVerdictName(ContentSignatureVerdict verdict);

// One action of a content object.
struct ContentAction {
  AutoUString<UTF8> contentID;
  ActionDescriptionTexts description;
  ActionScript script;
  std::optional<SuccessCriteria> successCriteria;
  std::optional<ActionSettings> settings;
};

// (site ID, object ID, property ID).
using AnalysisPropertyKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
// Analysis property ID to its key; supplied by the caller and only read.
using PropertyTable = std::unordered_map<std::uint32_t, AnalysisPropertyKey>;

struct WizardInfo {
  AutoUString<UTF8> dataStore;
  AutoUString<UTF8> name;
  AutoUString<UTF8> startURL;
};

// Header names compared without regard to ASCII case.
struct HeaderNameEqual {
  bool operator()(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) const {
    return EqualsIgnoreCaseAscii(a.Range_(), b.Range_());
  }
};
struct HeaderNameKeyHash {
  std::size_t operator()(const AutoUString<UTF8>& key) const { return HeaderNameHash::Of(key.Range_()); }
};
using ContentHeaderMap = std::unordered_map<AutoUString<UTF8>, AutoUString<UTF8>, HeaderNameKeyHash, HeaderNameEqual>;

// The in-memory record of one content message (a Tovrel, task, baseline, analysis ...). Copies are
// deep.
class ContentObject {
 public:
  // The value of a MIME header the message carried, "x-tovrel-cve" and "x-tovrel-sans" included; a
  // null range (begin null) when it had none, an empty non-null range for an empty value.
  TextRange HeaderValue(TextRange name) const;

  IssuingFields issuing;
  ActionTargeting targeting;
  OptionalInterval delay;
  std::int32_t siteID = -1;
  std::int32_t id = -1;
  TovrelType tovrelType = TovrelTypes::kTovrel;
  AutoUString<UTF8> name;
  CompressedUTF8String message;
  AutoUString<UTF8> body;
  AutoUString<UTF8> digestFileName;
  OwnedByteString category;
  OwnedByteString source;
  OwnedByteString sourceID;
  OwnedByteString sourceSeverity;
  OwnedByteString cveList;
  OwnedByteString sansList;
  std::optional<Date> sourceReleaseDate;
  std::optional<std::uint32_t> analysisMaxPropertyID;
  std::optional<std::uint64_t> downloadSize;
  std::optional<WizardInfo> wizard;
  ContentHeaderMap mimeHeaders;
  ParameterList parameters;
  std::vector<ContentAction> actions;
  AutoUString<UTF8> defaultAction;
  std::vector<BaselineComponentGroup> components;
  std::optional<ActionSettings> baselineSettings;
  std::vector<AnalysisProperty> analysisTemplateProperties;
  std::set<AnalysisPropertyKey> analysisPropertyKeys;
  std::uint32_t domainID = 0;
  bool evaluateMembershipOnClient = false;
  bool isActionSite = true;
  bool hasMessage = true;
  std::optional<DateTime> modificationTime;
  std::optional<AutoUString<UTF8>> issuingUser;
  std::optional<TovrelStreamFilter> streamProperties;
  std::optional<SearchDefinition> correlatedGroupDefinition;
  ContentSignatureVerdict signatureVerdict = ContentSignatureVerdict::kUnsigned;
};

// Builds the content object of a stored object's fields; `result` is expected default-made. The
// readers' errors (action settings, success criteria, baseline settings and components, stream
// properties, group definitions, targeting, the type name, numbers and times) propagate and leave
// `result` partly filled; an object with nothing that targets it raises "Missing targeting
// information".
void BuildContentObject(const DatabaseObject& object, const PropertyTable& properties, ContentObject& result);
