/*
 * Builds the five kinds of PropagationSite, guards each kind's getter, orders sites for
 * PropagationSiteSet and maps a site to the name that the database and computers use. A site fills
 * only the members of its own kind and leaves the others empty or 0. operator< and SiteNameOf
 * switch on the kind before they read a member.
 */
#include "Shared/Store/PropagationSite.h"

#include "http/SiteUrl.h"
#include "platform/RequirementFailure.h"
#include "signing/Masthead.h"

namespace {

constexpr char kPropagationSiteSource[] = "QXL\\Shared\\Sites\\PropagationSite";

}  // namespace

// Keeps both names. customSiteName_ drives the ordering and GetCustomSiteName, and
// customSiteSiteName_ is what SiteNameOf returns.
PropagationSite::PropagationSite(const CustomSiteName& customSite, bool withMetadata)
    : m_siteType(withMetadata ? CustomWithMetadata : Custom),
      customSiteName_(customSite.Name()),
      customSiteSiteName_(customSite.SiteName()) {}

PropagationSite::PropagationSite(TextRange operatorName) : m_siteType(Operator), operatorName_(operatorName) {}

// Starts from the master action site, so all name members stay empty and only the kind and the
// computer ID change.
PropagationSite PropagationSite::MailboxSite(std::uint32_t computerID) {
  PropagationSite site;
  site.m_siteType = Mailbox;
  site.mailboxComputer_ = computerID;
  return site;
}

TextRange PropagationSite::GetOperatorName() const {
  if (m_siteType != Operator) RaiseRequirementFailure(kPropagationSiteSource, 102, "m_siteType == Operator");
  return operatorName_.Range_();
}

TextRange PropagationSite::GetCustomSiteName() const {
  if (!IsCustom()) {
    RaiseRequirementFailure(kPropagationSiteSource, 108, "m_siteType == Custom || m_siteType == CustomWithMetadata");
  }
  return customSiteName_.Range_();
}

std::uint32_t PropagationSite::GetMailboxComputer() const {
  if (m_siteType != Mailbox) RaiseRequirementFailure(kPropagationSiteSource, 114, "m_siteType == Mailbox");
  return mailboxComputer_;
}

bool operator<(const PropagationSite& a, const PropagationSite& b) {
  // The kind decides first, by its enum number. So Custom (2) sorts before Mailbox (3), which
  // sorts before CustomWithMetadata (4), and one custom name with and without metadata gives two
  // distinct set entries.
  if (a.m_siteType != b.m_siteType) return a.m_siteType < b.m_siteType;
  switch (a.m_siteType) {
    case PropagationSite::MasterActionSite:
      // All master action sites are equal, so a set holds at most one of them.
      return false;
    case PropagationSite::Operator:
      // Example: operators "OPS1" and "ops1" compare less neither way, so PropagationSiteSet keeps
      // only the one added first.
      return CompareIgnoreCaseAscii(a.operatorName_.Range_(), b.operatorName_.Range_()) < 0;
    case PropagationSite::Custom:
    case PropagationSite::CustomWithMetadata:
      // The stored site name takes no part: two names that differ only in case are one site.
      return CompareIgnoreCaseAscii(a.customSiteName_.Range_(), b.customSiteName_.Range_()) < 0;
    case PropagationSite::Mailbox:
      // The computer IDs are compared as unsigned numbers, so equal IDs are one mailbox site.
      return a.mailboxComputer_ < b.mailboxComputer_;
    default:
      RaiseRequirementFailure(kPropagationSiteSource, 136, "false");
  }
}

AutoUString<UTF8> SiteNameOf(const PropagationSite& site, const Masthead& masthead) {
  switch (site.SiteType()) {
    case PropagationSite::MasterActionSite:
      return AutoUString<UTF8>(ActionSiteName());
    case PropagationSite::Operator: {
      // An operator the list lacks finds the list's empty entry, number 0.
      const OperatorEntry& entry = masthead.FindOperatorByDatabase(site.GetOperatorName());
      return OperatorSiteName(static_cast<std::uint32_t>(entry.sequence));
    }
    case PropagationSite::Custom:
    case PropagationSite::CustomWithMetadata:
      return AutoUString<UTF8>(site.GetCustomSiteSiteName());
    case PropagationSite::Mailbox:
      return MailboxSiteName(site.GetMailboxComputer());
    default:
      RaiseRequirementFailure(kPropagationSiteSource, 167, "site.IsMasterActionSite()");
  }
}
