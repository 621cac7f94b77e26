#pragma once

// The ODBC headers of unixODBC, for the files of the database layer and the queries built on it.
// Public headers of the layer name handles as OdbcHandle and lengths as OdbcLength instead, so
// including them does not pull in the C API.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <type_traits>

#include "Shared/Database/Interface/OdbcTypes.h"

static_assert(std::is_same_v<SQLLEN, OdbcLength>, "length indicators are 64-bit SQLLEN");
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "wide ODBC text is UTF-16");
