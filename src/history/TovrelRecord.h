#pragma once

#include <cstdint>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/NullOr.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// One file that a content message's actions download, as the action names it. (Size, Hash) is the
// key of the URL map.
struct TovrelFileRef {
  AutoUString<UTF8> Hash;
  AutoUString<UTF8> Size;
};

// What the history keeps of one content message of a gathered site. An absent optional text is not
// the same as an empty one.
struct TovrelRecord {
  std::uint32_t TovrelId = 0;
  AutoUString<UTF8> Title;
  NullOr<AutoUString<UTF8>> Category;
  NullOr<AutoUString<UTF8>> Source;
  NullOr<AutoUString<UTF8>> SourceId;
  NullOr<AutoUString<UTF8>> Severity;
  NullOr<AutoUString<UTF8>> CveId;
  NullOr<AutoUString<UTF8>> Product;
  NullOr<AutoUString<UTF8>> ProductFamily;
  NullOr<DateTime> ModifiedTime;
  bool Corrupt = false;
  bool Superseded = false;
  std::vector<TovrelFileRef> Files;
  std::vector<TovrelFileRef> ManualFiles;
};
