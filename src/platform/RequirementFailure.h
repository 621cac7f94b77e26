#pragma once

// Broken internal assumptions: logged at level "critical" and raised.

#include <cstdint>

#include "foundation/Exception.h"

class RequirementFailure : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Logs "REQUIREMENT FAILURE: {text} ({file}:{line})" when "critical" is enabled.
void LogRequirementFailure(const char* file, std::int32_t line, const char* text);
// Logs the failure, then raises RequirementFailure naming the file's base name, line and text.
[[noreturn]] void RaiseRequirementFailure(const char* file, std::int32_t line, const char* text);
