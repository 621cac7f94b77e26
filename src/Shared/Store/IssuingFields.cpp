/*
 * Reads who issued a stored object, when, and which site it belongs to, from the object's header
 * and its numbered fields, and turns that into a PropagationSite. ReadDelayField separately finds
 * the object's delay by field name.
 */
#include "Shared/Store/IssuingFields.h"

#include "Shared/Store/DatabaseObject.h"
#include "foundation/IntervalExpression.h"
#include "foundation/TimeExpression.h"

namespace {

constexpr std::int32_t kCustomSiteNameField = 45;
constexpr std::int32_t kIsOperatorSiteField = 46;
constexpr std::int32_t kIssuerField = 47;
constexpr std::int32_t kTimeIssuedField = 48;

}  // namespace

// The header values are set first, so an issuer field (type 47) or a time field (type 48) later in
// the list replaces them. A field that repeats keeps its last copy.
IssuingFields::IssuingFields(const DatabaseObject& object) : fromStoredObject(true) {
  if (object.contentType != 0) {
    hasIssuer = true;
    issuer = object.userName;
    timeIssued = DateTime(object.creationTime, TimeZoneOffset());
  }
  for (const DatabaseObjectField& field : object.fields) {
    switch (field.type) {
      case kCustomSiteNameField:
        hasCustomSite = true;
        customSite = CustomSiteName(field.contents);
        break;
      case kIsOperatorSiteField:
        // Only a text equal to "Yes" sets the flag, and a later field with any other text clears
        // it again.
        isOperatorSite = field.contents.Range_() == LiteralRange("Yes");
        break;
      case kIssuerField:
        issuer = field.contents;
        hasIssuer = true;
        break;
      case kTimeIssuedField:
        timeIssued = ParseTimeTextInZone(field.contents, TimeZoneOffset());
        break;
      default:
        break;
    }
  }
}

PropagationSite IssuingFields::IssuingSite() const {
  // A custom site wins even when the operator flag is set, and it is built without metadata. The
  // operator site is named by the issuer, which may be empty.
  if (hasCustomSite) return PropagationSite(customSite, false);
  if (isOperatorSite) return PropagationSite(issuer.Range_());
  return PropagationSite();
}

OptionalInterval ReadDelayField(const DatabaseObject& object) {
  for (const DatabaseObjectField& field : object.fields) {
    if (field.name.Range_() == LiteralRange("Delay")) return ParseIntervalText(field.contents);
  }
  return std::nullopt;
}
