#pragma once

// The sites that a server-generated change propagates to: the master action site, an operator's
// site, a custom site (with or without metadata) or a computer's mailbox site; their order, and the
// ordered set of sites of one propagation pass.

#include <cstdint>
#include <set>

#include "Shared/Store/CustomSiteName.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class Masthead;

class PropagationSite {
 public:
  enum Type : std::int32_t { MasterActionSite = 0, Operator = 1, Custom = 2, Mailbox = 3, CustomWithMetadata = 4 };

  // The master action site.
  PropagationSite() = default;
  explicit PropagationSite(const CustomSiteName& customSite, bool withMetadata = false);
  explicit PropagationSite(TextRange operatorName);
  static PropagationSite MailboxSite(std::uint32_t computerID);

  std::int32_t SiteType() const { return m_siteType; }
  bool IsMasterActionSite() const { return m_siteType == MasterActionSite; }
  bool IsOperator() const { return m_siteType == Operator; }
  bool IsCustom() const { return m_siteType == Custom || m_siteType == CustomWithMetadata; }

  // Each for its own kind only; another kind is a requirement failure.
  TextRange GetOperatorName() const;
  TextRange GetCustomSiteName() const;
  std::uint32_t GetMailboxComputer() const;
  // The name under which the database stores a custom site ("CustomSite_..."); empty for other kinds.
  TextRange GetCustomSiteSiteName() const { return customSiteSiteName_.Range_(); }

  // By kind; within a kind by operator or custom site name (ASCII case ignored) or computer ID.
  friend bool operator<(const PropagationSite& a, const PropagationSite& b);

 private:
  std::int32_t m_siteType = MasterActionSite;
  AutoUString<UTF8> customSiteName_;
  AutoUString<UTF8> customSiteSiteName_;
  AutoUString<UTF8> operatorName_;
  std::uint32_t mailboxComputer_ = 0;
};

// The site name that the server database and the managed computers use: "actionsite", "opsite" and
// the operator's number in the masthead's operator list (0 for an operator it lacks), the custom
// site's stored name, or "mailboxsite" and the computer ID.
AutoUString<UTF8> SiteNameOf(const PropagationSite& site, const Masthead& masthead);

// The sites of one propagation pass, each at most once, in site order.
class PropagationSiteSet {
 public:
  using const_iterator = std::set<PropagationSite>::const_iterator;

  // Adds the site unless an equal one (under the site order) is present.
  void Add(const PropagationSite& site) { sites_.insert(site); }

  const_iterator begin() const { return sites_.begin(); }
  const_iterator end() const { return sites_.end(); }
  std::size_t size() const { return sites_.size(); }
  bool empty() const { return sites_.empty(); }

 private:
  std::set<PropagationSite> sites_;
};
