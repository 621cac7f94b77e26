#pragma once

#include <cstdint>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/NullOr.h"
#include "history/TextList.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DataWriter;

using FilterValueList = TextList;

// The values of the content filter criteria: a site's distinct values in order of first
// appearance, or a filter's option values in the order given.
struct FilterValues {
  FilterValueList CveIds;
  FilterValueList Sources;
  FilterValueList SourceIds;
  FilterValueList Categories;
  FilterValueList Severities;
  FilterValueList Products;
  FilterValueList ProductFamilies;

  // Adders for the header texts of one content message; each keeps the list distinct.
  void AddCveText(TextRange text);
  void AddSourceText(TextRange text);
  void AddSourceIdText(TextRange text);
  void AddCategoryText(TextRange text);
  void AddSeverityText(TextRange text);
  void AddProductText(TextRange text);
  void AddProductFamilyText(TextRange text);

  // One site's block of the filter list: the "Site: " line, six titled sections of sorted values,
  // an empty line; every line ends with CR LF.
  void WriteSiteBlock(DataWriter& writer, TextRange siteName) const;
};

// The filter that the command-line options build.
struct ContentFilter {
  FilterValues Values;
  bool IncludeSuperseded = false;
  bool IncludeCorrupt = false;
  NullOr<DateTime> CutOff;
  bool Active = false;

  ContentFilter() = default;

  void AddSource(TextRange text);
  void AddSourceId(TextRange text);
  void AddCve(TextRange text);
  void AddCategory(TextRange text);
  void AddSeverity(TextRange text);
  void AddProduct(TextRange text);
  // Selects records modified within the last `days` days: the cut-off lies that far before now.
  void SetDays(std::int32_t days);
};

// Appends the text unless the list holds an equal text (bytes compared).
void AddDistinctValue(FilterValueList& list, TextRange text);
// An option's value: cut at every ",", each piece trimmed; empty pieces are dropped, repeats kept.
void SplitOptionValues(TextRange text, FilterValueList& list);

// How a header text is cut into filter values.
enum class FilterValuePattern {
  // A value ends at ",", ";" or "|" (each with the blanks after it) or at white space.
  Words,
  // The same without white space as a separator, so that product names keep their blanks.
  Phrases,
};
void SplitFilterValues(TextRange text, FilterValueList& list, FilterValuePattern pattern);
