#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// The password of every URL and proxy text inside the text replaced by "***", so that
// "s://user:secret@host/p" reads "s://user:***@host/p" and "user:secret@proxy:8080" reads
// "user:***@proxy:8080". A word (a run of bytes without white space) with "://" has its user info
// in the authority (up to the first "/", "?" or "#" after it, ending at the last "@" there); a word
// without it is read as a proxy text, whose user info ends at the word's last "@". The password runs
// from the first ":" of the user info to its end; a user info without one is left alone.
// Every exception text that leaves the HTTP layer and every proxy text shown goes through this.
AutoUString<UTF8> MaskCredentials(TextRange text);

// The password part of a URL text, or an empty text. The user info of a text with "://" ends at the
// last "@" of the authority; without "://", at the last "@" of the text.
AutoUString<UTF8> ExtractURLPassword(TextRange url);
// The URL with every ":" + password + "@" written as ":********@"; unchanged for an empty password.
AutoUString<UTF8> MaskURLCredentials(TextRange url, TextRange password);
