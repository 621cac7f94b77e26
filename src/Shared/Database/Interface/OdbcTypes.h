#pragma once

#include <cstdint>

// An ODBC handle of any type (SQLHANDLE), without the C headers.
using OdbcHandle = void*;
// An ODBC length or indicator (SQLLEN, 64-bit on this platform).
using OdbcLength = long;
// An ODBC return code (SQLRETURN).
using OdbcReturn = std::int16_t;

// The handle types of ODBC, as CheckOdbcReturn takes them.
inline constexpr std::int16_t kOdbcNoHandle = 0;
inline constexpr std::int16_t kOdbcEnvironmentHandle = 1;
inline constexpr std::int16_t kOdbcConnectionHandle = 2;
inline constexpr std::int16_t kOdbcStatementHandle = 3;
