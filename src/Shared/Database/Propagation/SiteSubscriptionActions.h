#pragma once

// The actions by which the server tells its computers to join or leave a site: each is built as a
// stored action of the action site, written as its action message, signed with the server signing
// credentials for the action site, and kept with the site (SITENAMEMAP's SubscribeSMIME and
// UnsubscribeSMIME).

#include <cstdint>

#include "Shared/Store/SearchDefinition.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

class Masthead;
class OpenSSLHashValue;
class PropagationContext;

// Which computers a site is meant for, as SITENAMEMAP keeps it.
struct SubscriptionTarget {
  static constexpr std::int32_t kAllComputers = 0;
  static constexpr std::int32_t kSubscriptionGroup = 3;

  // 0 all computers, 3 those of the subscription group, any other value none.
  std::int32_t SubscriptionMode = kAllComputers;
  SearchDefinition SubscriptionGroup;
};

// The relevance of the computers the site is meant for: the target, the masthead's
// "x-relevant-when" and the extra clause (such as the site-level relevance of its current file
// list), joined by AND.
AutoUString<UTF8> MakeSubscriptionTargetRelevance(PropagationContext& context, const Masthead& siteMasthead,
                                                  const SubscriptionTarget& target, TextRange extraRelevance);

// The signed subscription message: computers without the site, or with another masthead than the
// one of this SHA-1 digest, take the masthead file and subscribe. In the deployment text encoding.
// A site name that is no valid file name, or holds a brace, is refused (IllegalFileName).
AutoUString<IANANamedTextEncoding> MakeSubscribeAction(PropagationContext& context, const Masthead& siteMasthead,
                                                       const OpenSSLHashValue& mastheadSHA1,
                                                       const SubscriptionTarget& target, TextRange extraRelevance);

// The signed unsubscription message: computers that hold the site and are no longer targeted leave it.
AutoUString<IANANamedTextEncoding> MakeUnsubscribeAction(PropagationContext& context, const Masthead& siteMasthead,
                                                         const SubscriptionTarget& target, TextRange extraRelevance);
