#pragma once

#include <cstdint>

#include "content/FileList.h"
#include "foundation/Exception.h"

class FileLocation;
class SignatureAcceptancePolicy;
class DataReceiver;

OSTREL_EXCEPTION(NotAFileList, DebuggableException);
OSTREL_EXCEPTION(BadHashInfo, DebuggableException);
// A list's "version" is not a plain decimal numeral of at most 4294967295 (blanks around it aside),
// or, for a site's directory list, names no version (0 or 4294967295).
class FileListVersionError : public FormatError {};

// Reads a file-list document (optionally "##SC001"-compressed MIME: multipart/mixed wrappers of
// lists, optional multipart/signed wrappers, multipart/x-directory2 bodies) into the list, merging
// several lists into one. Signatures are not checked here. The list changes only when the whole
// document was read.
void ParseFileListFile(const FileLocation& location, std::uint32_t knownVersion, STDFileList& list,
                       FileListParseRecord* headersCopy = nullptr);

// The same, and every list must carry a signature that the policy accepts (NoAuthorizedSignature or
// NoVerifiedSignature otherwise).
void ParseSignedFileListFile(const FileLocation& location, std::uint32_t knownVersion, STDFileList& list,
                             SignatureAcceptancePolicy& policy);
void ParseSignedFileListBytes(TextRange document, std::uint32_t knownVersion, STDFileList& list,
                              SignatureAcceptancePolicy& policy);

// The same over bytes already in memory (a test or a caller that holds the document).
void ParseFileListBytes(TextRange document, std::uint32_t knownVersion, STDFileList& list,
                        FileListParseRecord* headersCopy = nullptr);

// Decodes a text header value: encoded words in UTF-8, ISO-8859-1 or US-ASCII (aliases and letter
// case allowed), plain text as ISO-8859-1; the result is UTF-8.
AutoUString<UTF8> DecodeFileListHeaderText(TextRange raw);
