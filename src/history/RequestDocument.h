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

// The request file is not a whole document with the root "OstrelRequest", a list of sites is
// missing, a site lacks its address or version or has a version that is no 32-bit number, or the
// installation date is not "YYYY-MM-DD". ReadRequestFile's message names the file, what is wrong
// and, where the reader knows it, the line.
OSTREL_EXCEPTION(BadOstrelRequestFile, ExceptionPL);

// A site address that no request may carry and no exchange gathers; the message says why.
OSTREL_EXCEPTION(UnusableSiteAddress, ExceptionPL);

// Why a site address cannot travel in a request or be fetched: "is empty", "holds a line break"
// or "holds the control byte 0xHH" for the first such byte; empty when it can. A control byte
// would make the address fetched (cut at a NUL, or split into header lines) differ from the one
// named in the site's archive.
AutoUString<UTF8> SiteAddressProblem(TextRange address);
// Raises UnusableSiteAddress when SiteAddressProblem finds a problem.
void CheckSiteAddress(TextRange address);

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
// Reads and checks the whole file. Whatever makes it unusable (a document that is empty,
// truncated, holds no element or whose root is not exactly "OstrelRequest"; a missing list, a site
// without address or version, a number that does not read) raises BadOstrelRequestFile naming the
// file. Addresses are read as they stand, control bytes included: the exchange refuses those sites
// one by one (CheckSiteAddress).
void ReadRequestFile(const FileLocation& location, OstrelRequest& request);

// Each walks every child of the element in document order and stores the converted text of every
// child of that name (bytes compared), so the last one wins and a missing one leaves the target.
void XmlReadChildText(const XMLElement& element, TextRange name, AutoUString<UTF8>& text);
// An unsigned decimal numeral: NotANumeral for an empty text or a non-digit, NumeralTooLarge above
// 4294967295.
void XmlReadChildNumber(const XMLElement& element, TextRange name, std::uint32_t& number);
// False for exactly "0" and "false", true for any other text.
void XmlReadChildBool(const XMLElement& element, TextRange name, bool& value);
