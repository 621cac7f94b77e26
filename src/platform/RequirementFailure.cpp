/*
 * Reports broken internal assumptions: the message is logged at level "critical" when that level
 * is on, then raised as a RequirementFailure, both naming only the source file's base name and
 * line.
 */
#include "platform/RequirementFailure.h"

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/Logging.h"

namespace {

// The part after the last "/" or "\", so reports do not depend on where the sources were built.
TextRange RequirementFileBaseName(const char* file) {
  const TextRange path = CStringRangeOrEmpty(file);
  const char* start = path.begin();
  // Keeps the position after the last separator of either kind, so "src/a\b.cpp" gives "b.cpp"; a
  // path without one is returned whole.
  for (const char* p = path.begin(); p < path.end(); ++p)
    if (*p == '/' || *p == '\\') start = p + 1;
  return TextRange(start, path.end());
}

}  // namespace

void LogRequirementFailure(const char* file, std::int32_t line, const char* text) {
  // Checked first so no statement is built while critical logging is off.
  if (!IsLogLevelEnabled(LiteralRange("critical"))) return;
  LogStatement statement(LiteralRange("critical"));
  statement << LiteralRange("REQUIREMENT FAILURE: ") << CStringRangeOrEmpty(text) << LiteralRange(" (")
            << RequirementFileBaseName(file) << LiteralRange(":") << line << LiteralRange(")");
}

void RaiseRequirementFailure(const char* file, std::int32_t line, const char* text) {
  // Logged before raising, so the report exists even when a caller catches and drops the
  // exception.
  LogRequirementFailure(file, line, text);
  // Eleven characters fit any signed 32-bit number, such as "-2147483648".
  const ConstData<11> number = FormatSigned32(line, 1);
  throw RequirementFailure(Format3("Requirement failure at {f}: {n} ({s})", RequirementFileBaseName(file),
                                   number.Range(), CStringRangeOrEmpty(text)));
}
