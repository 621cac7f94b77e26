#pragma once

#include <cstdint>

#include "platform/FileLocation.h"
#include "text/AutoUString.h"

// The debug log file "OstrelDebugOut.txt" in the tool's folder.
FileLocation DebugOutputLocation(const FileLocation& toolFolder);

// Puts aside a debug log file last written on an earlier day as "OstrelDebugOut" + YYYYMMDD +
// ".txt" (replacing a file of that name), then deletes dated files older than the retention in
// days (none for 0 or less). File errors leave as they are raised.
void RotateDebugOutput(const FileLocation& toolFolder, std::int32_t retentionDays);
