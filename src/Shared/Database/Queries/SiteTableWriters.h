#pragma once

// The two tables that change together when the server subscribes, changes or unsubscribes a site:
// SITENAMEMAP (one row per site URL: names, masthead, subscription mode, subscribe and unsubscribe
// actions) and SITES (one row per site ID). On SQL Server the SITENAMEMAP work is done by the
// server's procedures; on DB2 by statements of our own that do the same.

#include <cstdint>

#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

class DatabaseConnection;

// The bytes of a text in its named encoding as UTF-8: a copy when the text is empty or already
// UTF-8. A conversion that fails raises its CharacterSetResult.
AutoUString<UTF8> NamedTextToUtf8(const AutoUString<IANANamedTextEncoding>& text);

// Refreshes the URL, name, masthead and tag of a site, in whatever transaction the connection is
// in. The masthead is checked first: a text that is no acceptable site masthead raises the
// masthead exceptions before anything is sent.
void UpdateSite(DatabaseConnection& connection, std::int32_t siteID, TextRange siteName, TextRange siteURL,
                TextRange masthead);

// Creates or revives a subscription, in one transaction over SITENAMEMAP and SITES. A non-zero
// modification time (microseconds since 1970, UTC) must equal the stored one truncated to whole
// seconds, or nothing changes and NothingReturnedFromQuery is raised; 0 matches any stored time.
void SubscribeSite(DatabaseConnection& connection, std::int32_t siteID, TextRange undecoratedSiteName,
                   TextRange siteURL, TextRange masthead, std::uint8_t subscriptionMode,
                   const AutoUString<IANANamedTextEncoding>& subscribeAction,
                   const AutoUString<IANANamedTextEncoding>& unsubscribeAction, TextRange subscriptionGroup,
                   std::int64_t modificationTime);

// Marks a subscription and its SITES rows deleted, in one transaction; the modification time as
// for SubscribeSite. No matching row raises NothingReturnedFromQuery.
void UnsubscribeSite(DatabaseConnection& connection, TextRange siteURL,
                     const AutoUString<IANANamedTextEncoding>& unsubscribeAction, TextRange masthead,
                     std::int64_t modificationTime);
