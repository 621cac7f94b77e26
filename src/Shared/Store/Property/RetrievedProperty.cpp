/*
 * Turns a stored property object into a RetrievedProperty. The issuer and delay come from
 * IssuingFields and ReadDelayField, the name and key from the object header, and the question and
 * flags from named fields. An object that is not a property is logged and refused with a
 * requirement failure.
 */
#include "Shared/Store/Property/RetrievedProperty.h"

#include "Shared/Store/DatabaseObject.h"
#include "platform/Logging.h"
#include "platform/RequirementFailure.h"

// Member initializers run before the body, so the issuing and delay fields are parsed, and their
// errors raised, even for an object the check below refuses.
RetrievedProperty::RetrievedProperty(const DatabaseObject& object)
    : issuing(object), delay(ReadDelayField(object)), name(object.name), key_{object.siteID, object.id, 1} {
  if (!object.IsProperty()) {
    // The level is checked first, so the message is built only when it will be written.
    if (IsLogLevelEnabled(LiteralRange("critical"))) {
      LogStatement(LiteralRange("critical")) << LiteralRange("REQUIREMENT ERROR object is not a property -> ID=")
                                             << object.id << LiteralRange(";name='") << object.name
                                             << LiteralRange("';siteID=") << object.siteID
                                             << LiteralRange(";siteName='") << object.siteName << LiteralRange("'");
    }
    RaiseRequirementFailure("QXL\\Shared\\Store\\Property\\RetrievedProperty", 70, "object.IsProperty()");
  }
  // Names are matched whole, fields with any other name are skipped, and a later field overrides
  // an earlier one. IsReserved and IsDefault set the kind whatever their contents, and the last of
  // them decides.
  for (const DatabaseObjectField& field : object.fields) {
    const TextRange fieldName = field.name;
    if (fieldName == LiteralRange("Question")) {
      question_ = field.contents;
    } else if (fieldName == LiteralRange("IsReserved")) {
      kind = Reserved;
    } else if (fieldName == LiteralRange("IsDefault")) {
      kind = Default;
    } else if (fieldName == LiteralRange("ClientSettingName")) {
      hasClientSettingName = true;
      clientSettingName = field.contents;
    } else if (fieldName == LiteralRange("KeepStatistics")) {
      // Only a text equal to "Yes" sets either flag, and any other text clears it.
      keepStatistics = field.contents.Range_() == LiteralRange("Yes");
    } else if (fieldName == LiteralRange("AnalysisOnly")) {
      analysisOnly = field.contents.Range_() == LiteralRange("Yes");
    }
  }
}
