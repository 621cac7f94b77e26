#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// The fixed texts of the tool. {cmdName} is the first command-line argument as the user typed it.
// They go to the console only, each text followed by one line end.

// The help of -help: the description, both ways of use and the usage lines.
void PrintHelp(TextRange cmdName);
// The usage lines alone (the end of the help).
void PrintUsage(TextRange cmdName);
// The help of -helpfilter.
void PrintFilterHelp();
// Ends every run with exit code 2.
void PrintUsageHint(TextRange cmdName);

// The texts as printed, without the line end that printing adds; for callers that need them whole.
AutoUString<UTF8> UsageHintText(TextRange cmdName);
