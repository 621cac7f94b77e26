/*
 * Prints the tool's fixed console texts, which are kept as constant tables. The intro paragraphs,
 * usage entries and filter help are format strings in which {_crlf} marks a line break inside one
 * printed text. Each WriteConsoleLine call adds one line end of its own. PrintHelp prints the
 * intro, then the usage list. UsageHintText builds the hint that PrintUsageHint prints, so the two
 * always match, and no state is kept between calls.
 */
#include "tool/HelpTexts.h"

#include "foundation/Format.h"
#include "tool/ConsoleOutput.h"

namespace {

// PrintHelp writes each element as its own console line. An element that ends in {_crlf} is
// therefore followed by an empty line, and one that does not is followed directly by the next
// element.
constexpr const char* kHelpTextsIntro[] = {
    "This tool is meant to enable the Morvex Server to gather new Morvex{_crlf}"
    "content when not connected to the internet.",

    "There are two major usage:",

    "- You can create ostrel request on your Morvex server,{_crlf}"
    "  Move the request to internet facing machine and gather sites to{_crlf}"
    "  OstrelResponse, and then{_crlf}"
    "  Move the response back to your Morvex server and import the response.{_crlf}"
    "Or,{_crlf}"
    "- You can create a list of sites without{_crlf}"
    "  accessing your Morvex server, Customize site list,{_crlf}"
    "  Gather sites based on the customized list and download files, and then{_crlf}"
    "  Move the response back to your Morvex server and import the response.{_crlf}",

    "-------------------------------------------------------------{_crlf}"
    "To begin with creating ostrel request,{_crlf}"
    "1) Run the tool on your Morvex server to create a request and a copy of the tool{_crlf}"
    "   in the specified folder.{_crlf}"
    "2) Bring the created ostrel tool folder to a computer that has access to the{_crlf}"
    "   internet and run the tool to exchange the ostrel request file for an ostrel{_crlf}"
    "   response file.{_crlf}"
    "3) Then take the response and the tool back to the Morvex Server computer and{_crlf}"
    "   run the tool to import the response.",

    "-------------------------------------------------------------{_crlf}"
    "To begin with creating list of sites,{_crlf}"
    "1) create a file containing list of sites{_crlf}"
    "   then specify what you want to do with each site in that list.{_crlf}"
    "2) Using customized list of sites, do one of following:{_crlf}"
    "  2-1) Gather only site contents.{_crlf}"
    "  2-2) Gather site contents and download files, or{_crlf}"
    "  2-3) Gather site contents and create list of files to download.{_crlf}"
    "       Edit list of files to select files you want to download{_crlf}"
    "       then download files using edited list of files.{_crlf}"
    "3) Take the response and files downloaded (if any) to your Morvex server{_crlf}"
    "   and run the tool to import the gathered site contents.{_crlf}",
};

// A usage entry: its heading, then on the next line the indented command line. A null command
// marks a line printed alone.
struct HelpTextsUsageEntry {
  const char* heading;
  // Starts with a space so the options stand apart from the command name that PrintUsage places
  // right before it.
  const char* command;
};

// PrintUsage prints these in this order. The two entries with a null command become lines of their
// own: the "Usage:" header and the pointer to -helpfilter.
constexpr HelpTextsUsageEntry kHelpTextsUsage[] = {
    {"Usage:", nullptr},
    {"To create site list",
     " -createSitelist file [-proxy [user:password@]host[:port]] [-usehttps|-no-usehttps] [-cacert path] "
     "[-fips] [-tlscipherlist list] [-othersites folder] [-timeout seconds]"},
    {"To gather sites based on site list",
     " -site file [-proxy [user:password@]host[:port]] [-usehttps|-no-usehttps] [-cacert path] [-fips] "
     "[-tlscipherlist list] [-allowEmptySite] [-timeout seconds]"},
    {"To gather sites based on site list, and download files",
     " -site file -download [ filter condition ] [-cache path][-proxy [user:password@]host[:port]] "
     "[-usehttps|-no-usehttps] [-cacert path] [-fips] [-tlscipherlist list][-allowEmptySite] "
     "[-timeout seconds]"},
    {"To gather sites based on site list, and create file list to download",
     " -site file -createFilelist filelist [ filter condition ] [-proxy [user:password@]host[:port]] "
     "[-usehttps|-no-usehttps] [-cacert path] [-fips] [-tlscipherlist list] [-allowEmptySite] "
     "[-timeout seconds]"},
    {"To download files from file list",
     " -download [ maxjobs ] -file filelist [-cache path] [-proxy [user:password@]host[:port]] "
     "[-usehttps|-no-usehttps] [-cacert path] [-fips] [-tlscipherlist list] [-timeout seconds]"},
    {"To create file list of manual download files",
     " -site file -createManualList manualList [-proxy [user:password@]host[:port]] "
     "[-usehttps|-no-usehttps] [-cacert path] [-fips] [-tlscipherlist list]"},
    {"For filter condition, use -helpfilter", nullptr},
    {"To use in compatibility GUI mode",
     " [-proxy [user:password@]host[:port]] [-usehttps|-no-usehttps] [-cacert path] [-fips] "
     "[-tlscipherlist list]"},
};

// PrintFilterHelp writes all of this as one console write, with its lines separated only by the
// {_crlf} markers.
constexpr const char* kHelpTextsFilter =
    "Filter can be used to reduce number of files to download, indirectly by{_crlf}"
    "selecting tovrels. The files referenced with selected tovrels will be used{_crlf}"
    "to download or create file list.{_crlf}"
    "{_crlf}"
    "Filtering Options:{_crlf}"
    "-fSource   : Provider of modules, such as Morvex{_crlf}"
    "-fSourceId : ID specified by the provider.{_crlf}"
    "-fCve      : CVE ID like CVE2016-0402{_crlf}"
    "-fCategory : Category such as Update or Hotfix{_crlf}"
    "-fSeverity : Severity like Critical, Important or Low{_crlf}"
    "-fProduct  : Product name. Patches for Windows sites only.{_crlf}"
    "-fDays     : number of days in which Tovrel has been modified.{_crlf}"
    "{_crlf}"
    "If you want to know valid values for filtering options (except for -fDays), use{_crlf}"
    "-createFilterList option to create a list of values for filtering.{_crlf}"
    "{_crlf}"
    "NOTE:{_crlf}"
    "Filter option keyword is not case sensitive, but filter value is case sensitive.{_crlf}"
    "For filter options other than -fDays and -fProduct, you can specify multiple{_crlf}"
    "values separated by comma.{_crlf}"
    "When you specify multiple values, or when a value contains space, surround that{_crlf}"
    "value or values with double quote, for example -fSeverity \"Critical, Important\"";

}  // namespace

// Builds a fresh format for each entry with a command: the heading, a line break, then {lead} and
// {cmdName}, then the command text. For example, the entry "To create site list" with cmdName
// "tool" prints that heading, then on the next line two spaces, "tool" and " -createSitelist file
// ...".
void PrintUsage(TextRange cmdName) {
  for (const HelpTextsUsageEntry& entry : kHelpTextsUsage) {
    // A null command means only the heading is printed, with no indented second line.
    if (entry.command == nullptr) {
      WriteConsoleLine(Format0(entry.heading));
      continue;
    }
    AutoUString<UTF8> format;
    format.Append(CStringRange(entry.heading));
    format.Append(LiteralRange("{_crlf}{lead}{cmdName}"));
    format.Append(CStringRange(entry.command));
    // The terminating zero is needed because Format2 below receives the buffer's start pointer,
    // not a range with a length.
    format.Append('\0');
    // {lead} is filled with two spaces, which indents the command line under its heading.
    WriteConsoleLine(Format2(format.Start(), LiteralRange("  "), cmdName));
  }
}

void PrintHelp(TextRange cmdName) {
  // The intro comes first; the usage lines close the help.
  for (const char* text : kHelpTextsIntro) WriteConsoleLine(Format0(text));
  PrintUsage(cmdName);
}

void PrintFilterHelp() { WriteConsoleLine(Format0(kHelpTextsFilter)); }

// The hint is built here rather than printed, so PrintUsageHint and callers that need the whole
// text get the same words.
AutoUString<UTF8> UsageHintText(TextRange cmdName) {
  return Format1("For usage and options, use {cmdName} -help", cmdName);
}

void PrintUsageHint(TextRange cmdName) { WriteConsoleLine(UsageHintText(cmdName)); }
