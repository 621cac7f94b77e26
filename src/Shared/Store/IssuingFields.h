#pragma once

#include <cstdint>
#include <optional>

#include "Shared/Store/CustomSiteName.h"
#include "Shared/Store/PropagationSite.h"
#include "foundation/DateTime.h"
#include "text/AutoUString.h"

class DatabaseObject;

// An optional time interval in microseconds.
using OptionalInterval = std::optional<std::int64_t>;

// Who issued a stored object, when, and which site it belongs to: the master action site, an
// operator's site or a custom site.
struct IssuingFields {
  // The empty value.
  IssuingFields() = default;
  // From the object's creator and creation time (unless its content type is 0) and its "Issuer",
  // "TimeIssued", "IsOperatorSite" and "CustomSiteName" fields, a later field overriding an
  // earlier one. Errors of the time parser and of CustomSiteName propagate.
  explicit IssuingFields(const DatabaseObject& object);

  bool IsInMasterSite() const { return !isOperatorSite && !hasCustomSite; }
  // The site the object belongs to: its custom site (without metadata), else its issuer's operator
  // site, else the master action site.
  PropagationSite IssuingSite() const;

  bool hasIssuer = false;
  AutoUString<UTF8> issuer;
  bool fromStoredObject = false;
  DateTime timeIssued;
  bool isOperatorSite = false;
  bool hasCustomSite = false;
  CustomSiteName customSite;
};

// The first field named "Delay", whatever its number, as an interval expression; none without one.
// A text the interval parser refuses raises its error.
OptionalInterval ReadDelayField(const DatabaseObject& object);
