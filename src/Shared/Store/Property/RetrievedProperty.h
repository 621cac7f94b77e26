#pragma once

#include <cstdint>
#include <optional>

#include "Shared/Store/IssuingFields.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseObject;

// Site ID, object ID and property number of a stored computer property.
struct RetrievedPropertyID {
  std::int32_t siteID = 0;
  std::int32_t objectID = 0;
  std::int32_t propertyNumber = 0;

  friend bool operator==(const RetrievedPropertyID&, const RetrievedPropertyID&) = default;
  friend auto operator<=>(const RetrievedPropertyID&, const RetrievedPropertyID&) = default;
};

// A computer property that the action site stores as an object of content type 5.
class RetrievedProperty {
 public:
  enum Kind : std::int32_t { Reserved = 0, Default = 1, Neither = 2 };

  RetrievedProperty() = default;
  // The object must be a property; otherwise a critical log line and a requirement failure.
  explicit RetrievedProperty(const DatabaseObject& object);

  const RetrievedPropertyID& Key() const { return key_; }
  TextRange Question() const { return question_; }

  IssuingFields issuing;
  OptionalInterval delay;
  AutoUString<UTF8> name;
  std::int32_t kind = Neither;
  bool keepStatistics = false;
  bool analysisOnly = false;
  bool hasClientSettingName = false;
  AutoUString<UTF8> clientSettingName;

 private:
  RetrievedPropertyID key_;
  AutoUString<UTF8> question_;
};
