#pragma once

#include <cstdint>
#include <map>

#include "foundation/Exception.h"
#include "http/URL.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class FileLocation;
class XMLElement;
class XMLWriter;

// The request file is not a whole document with the root "OstrelRequest", a site lacks its address
// or version, or the installation date is not "YYYY-MM-DD". Carries no message.
OSTREL_EXCEPTION(BadOstrelRequestFile, DebuggableException);

// Sites by gather address; equivalent forms of one address are one entry, kept under the form
// stored first.
using RequestSiteMap = std::map<AutoUString<UTF8>, std::uint32_t, URLLessOp>;

struct RequestDate {
  std::uint8_t day = 0;
  std::int32_t month = 0;
  std::int32_t year = 0;
};

// What an isolated server asks for: facts about the server and the sites it holds, each with the
// version it already has.
struct OstrelRequest {
  RequestSiteMap Sites;
  RequestSiteMap WebUISites;
  RequestDate InstallationDate;
  AutoUString<UTF8> ServerDbVersion;
  AutoUString<UTF8> ServerDatabase;
  AutoUString<UTF8> ServerOs;
};

// Writes the children of the open root element.
void WriteRequestDocument(XMLWriter& writer, const OstrelRequest& request);
// Fills the request from the children of a root already checked to be "OstrelRequest".
void ReadRequestDocument(const XMLElement& root, OstrelRequest& request);

// The whole file: declaration, root, children, a final LF; written to a temporary file that
// replaces the target only when complete.
void WriteRequestFile(const FileLocation& location, const OstrelRequest& request);
// Reads and checks the whole file. A document that is truncated (its root never closed), holds no
// element, or whose root is not exactly "OstrelRequest" raises BadOstrelRequestFile.
void ReadRequestFile(const FileLocation& location, OstrelRequest& request);

// Each walks every child of the element in document order and stores the converted text of every
// child of that name (bytes compared), so the last one wins and a missing one leaves the target.
void XmlReadChildText(const XMLElement& element, TextRange name, AutoUString<UTF8>& text);
// An unsigned decimal numeral: NotANumeral for an empty text or a non-digit, NumeralTooLarge above
// 4294967295.
void XmlReadChildNumber(const XMLElement& element, TextRange name, std::uint32_t& number);
// False for exactly "0" and "false", true for any other text.
void XmlReadChildBool(const XMLElement& element, TextRange name, bool& value);
