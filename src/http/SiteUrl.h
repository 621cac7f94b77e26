#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// A gather address with its site name located: the last segment of the address's path, the text
// after the path's last "/". An address without a path has an empty site name.
class SiteUrl {
 public:
  explicit SiteUrl(TextRange url);

  TextRange Url() const { return url_.Range_(); }
  TextRange SiteName() const;

 private:
  AutoUString<UTF8> url_;
  std::size_t nameBegin_ = 0;
  std::size_t nameEnd_ = 0;
};
