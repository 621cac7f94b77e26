#pragma once

#include "foundation/NullOr.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"

// The character set of the deployment's content-message files and reports. Asked in order, the
// first source with a usable name wins:
//   1. the "x-qxl-tvf-charset" header of the action site's masthead (through the masthead reader
//      installed below; with none installed this source gives nothing),
//   2. the client settings _QXLClient_TvfEncoding_IANAName, defaulting to
//      _QXLClient_DeploymentEncoding_IANAName,
//   3. the system's default character set.
// A name counts only when ICU can open a converter for it; any other name is passed over as if the
// source had given none. Never raises. The program entry hands the result to
// SetDeploymentTextEncoding once, before anything reads deployment text.
AutoUString<UTF8> GetDeploymentEncoding(const NullOr<FileLocation>& mastheadLocation = NullOr<FileLocation>());

// The masthead source: given the masthead's location (none: the action site's masthead in the
// client's storage folder), gives the text of its "x-qxl-tvf-charset" header, empty without one.
// It may raise anything; GetDeploymentEncoding absorbs it and goes on with the settings.
using MastheadEncodingReader = AutoUString<UTF8> (*)(const NullOr<FileLocation>& mastheadLocation);
// The start-up registrations install the masthead reader of the signing layer (which lies above
// this one); null removes it.
void InstallMastheadEncodingReader(MastheadEncodingReader reader);

// Whether ICU opens a converter for the name; false for an empty name.
bool IsUsableEncodingName(TextRange name);
