#pragma once

#include <cstdint>

#include "foundation/DateTime.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class InvalidDateTimeString : public DebuggableException {};
class InvalidDateTimeNegativeYear : public DebuggableException {};

// A duration in microseconds.
using TimeInterval = std::int64_t;

// An XML Schema dateTime (YYYY-MM-DDThh:mm:ss[.fraction][zone]) as microseconds since 1970 UTC. A
// text without a zone is a local time, converted with the offset in force at that date.
std::int64_t ParseXMLDateTimeZone(TextRange text);
// An XML Schema duration of days, hours, minutes and seconds ("P1DT2H", "-PT0.5S").
TimeInterval XMLDurationToTimeInterval(TextRange text);
// YYYY-MM-DD; the fields are read at fixed positions and not validated.
Date ParseISODate(TextRange text);
AutoUString<UTF8> FormatISODate(const Date& date);
