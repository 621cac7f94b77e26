#pragma once

#include <vector>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadSpec;

// Reads the "add prefetch item" lines of an action text into records, each line that names a URL,
// a size and a SHA-1 or SHA-256 value giving one. Malformed lines yield nothing; nothing is raised.
void SplitPrefetchLines(TextRange action, std::vector<DownloadSpec>& target, bool debug);
void ParsePrefetchLine(TextRange line, std::vector<DownloadSpec>& target, bool debug);

// The line patterns, each with the result of a Perl-syntax search of its expression:
//   plain form      add prefetch item\s*((size|url|sha1|sha256|name)\s*=\s*\S*)\s*   (three times, then two
//                   optional repeats and \s*)
//   relevance form  add prefetch item\s*\{"(.+)"\}(.*)
//   setting default \{value of setting ".*" of client\s*\|\s*"(.*)"\}(.*)
//   key value       .*KEY\s*=\s*(\S+)\s*         for url, size, sha1, sha256
//   URL relevance   .*url\s*=\s*(\S*\{[^\}]+\}\S*)\s*
// A backtracking engine takes quadratic or worse time on long hostile lines and then gives up with
// an error, which would abort a whole run; these scanners decide the same matches in linear time.
namespace PrefetchLinePatterns {

bool PlainForm(TextRange text);
bool RelevanceForm(TextRange text, TextRange& expression, TextRange& rest);
bool SettingDefault(TextRange text, TextRange& value, TextRange& rest);
bool KeyValue(TextRange text, TextRange key, TextRange& value);
bool UrlWithRelevance(TextRange text, TextRange& url);

}  // namespace PrefetchLinePatterns
