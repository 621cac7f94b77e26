/*
 * Builds the process-wide table of reserved computer properties: each ID with its display name and
 * the relevance text that managed computers evaluate for it. The fixed entries come from a
 * constexpr array of literal rows. The "Client Settings" entry is composed at first use from a
 * base query plus one exclusion clause per name in ClientSettingsExcludedFromReport.
 * ReservedProperties builds the ID-ordered map once. ReservedIDsByName then builds a name index
 * over that map the first time FindReservedPropertyID runs, and the index's keys view strings that
 * the table owns.
 */
#include "Shared/Store/Property/ReservedProperties.h"

#include <unordered_map>
#include <string_view>

namespace {

// One fixed table entry. Both ranges refer to string literals, so rows can sit in a constexpr
// array, and owned strings are made from them only when the table is built.
struct ReservedRow {
  // The map key once the table is built, so the table's order comes from these IDs, not from the
  // order of the rows. No row uses 14, which the composed "Client Settings" entry takes.
  std::int32_t id;
  // The display name, which FindReservedPropertyID matches byte for byte.
  TextRange name;
  // Written as raw strings, so quotes and the backslashes of registry paths pass into the text
  // unescaped.
  TextRange relevance;
};

// The relevance texts are evaluated by the managed computers: every blank and quote counts.
constexpr ReservedRow kReservedRows[] = {
    {0, LiteralRange("Computer Name"), LiteralRange(R"RP(computer name)RP")},
    {1, LiteralRange("OS"), LiteralRange(R"RP(operating system)RP")},
    {2, LiteralRange("CPU"), LiteralRange(R"RP(if ( exists true whose (if true then exists speed of main processor else false ) ) then ((significant digits 2 of (speed of main processor / mhz)) as string & " MHz " & family name of main processor as string)  else if ( exists true whose (if true then exists main processor else false ) ) then  ( family name of main processor as string ) else "")RP")},
    {3, LiteralRange("Last Report Time"), LiteralRange(R"RP(apparent registration server time as universal string)RP")},
    {4, LiteralRange("Locked"), LiteralRange(R"RP(if (lock string of action lock state is "Yes") then "Yes" else "No")RP")},
    {5, LiteralRange("Lock Expiration"), LiteralRange(R"RP(action lock state as string)RP")},
    {6, LiteralRange("QXL Relay Selection Method"), LiteralRange(R"RP(if (exists setting "__RelaySelect_Automatic" of client and value of setting "__RelaySelect_Automatic" of client is "1") then "Automatic" else "Manual")RP")},
    {7, LiteralRange("Relay"), LiteralRange(R"RP(if ((it does not contain "127.0.0.1" and it does not contain "::1") of name of registration server) then (name of registration server) else if (exists setting "_QXLRelay_PostResults_ParentRelayURL" of client and exists value of setting "_QXLRelay_PostResults_ParentRelayURL" of client as string) then (preceding text of first "/" of (following text of first "//" of (value of setting "_QXLRelay_PostResults_ParentRelayURL" of client))) else "QXL Root Server")RP")},
    {8, LiteralRange("Distance to QXL Relay"), LiteralRange(R"RP(if exists selected server then if upper bound of distance of selected server = 255 then error "unknown" else upper bound of distance of selected server else error "n/a")RP")},
    {9, LiteralRange("QXL Relay Service Installed"), LiteralRange(R"RP(if exists relay service then "Yes - " & state of service "QXLRelay" else if exists main gather service then "QXL Root Server" else "")RP")},
    {10, LiteralRange("Relay Name of Client"), LiteralRange(R"RP(if exists value of settings "_QXLClient_Relay_NameOverride" of client then value of setting "_QXLClient_Relay_NameOverride" of client else if (exists true whose ( if true then exists dns name else false ) ) then dns name else "")RP")},
    {11, LiteralRange("DNS Name"), LiteralRange(R"RP(if ( exists true whose (if true then exists dns name else false) ) then dns name else "")RP")},
    {12, LiteralRange("Active Directory Path"), LiteralRange(R"RP(if exists value of settings "_QXLClient_ActiveDirectoryPathOverride" of client then value of setting "_QXLClient_ActiveDirectoryPathOverride" of client else if exists true whose (if true then exists distinguished name of local computer of active directory else false) then distinguished name of local computer of active directory else "<none>")RP")},
    {13, LiteralRange("Client Administrators"), LiteralRange(R"RP(names of administrators of client)RP")},
    {15, LiteralRange("IP Address"), LiteralRange(R"RP(if ( exists true whose (if true then ( exists ip interfaces of network) else false) ) then addresses whose (it as string != "0.0.0.0") of ip interfaces whose (not loopback of it) of network as string else nothing)RP")},
    {16, LiteralRange("IPv6 Address"), LiteralRange(R"RP(if (exists property "ipv6 interfaces" and exists network) then addresses of ipv6 interfaces of adapters whose (up of it and not loopback of it) of network as string else "")RP")},
    {17, LiteralRange("Subscribed Sites"), LiteralRange(R"RP(urls of sites whose ( name of it does not start with "opsite" and name of it does not start with "mailboxsite" ))RP")},
    {18, LiteralRange("QXL Root Server"), LiteralRange(R"RP(if exists true whose (if true then exists root server else false) then host name of root server & " (" & id of root server as string & ")" else"")RP")},
    {20, LiteralRange("Agent Type"), LiteralRange(R"RP(if exists true whose (if true then in proxy agent context else false) then "Proxy - " & data source else "Native")RP")},
    {21, LiteralRange("Device Type"), LiteralRange(R"RP(if (exists true whose(if true then exists device type else false ))then device type else(if (exists value of settings "_QXLClient_DeviceTypeOverride" of client)then (value of setting "_QXLClient_DeviceTypeOverride" of client)else(if (exists true whose(if true then (if (exists virtual of hardware) then virtual of hardware else false )else false))then "Server" else(if( mac of operating system ) then(if(it contains "Server")then "Server" else (if(((exists key whose(it as string as lowercase contains "battery") of entries of dictionaries of nodes of it) OR (exists node "AppleACPIPlatformExpert/SMB0/AppleECSMBusController/AppleSmartBatteryManager" of service plane of iokit registry)of it)of service plane of iokit registry)then "Laptop" else "Desktop"))else(if (it starts with "Win")then (if (it as lowercase contains "mobile")then "Mobile" else(if (exists key "HKEY_LOCAL_MACHINE\HARDWARE\Description\System\BIOS" whose (value "SystemManufacturer" of it as string as lowercase contains "vmware") of registry)then "Server" else(if (nt workstation product type != product type of operating system)then "Server" else(if (exists active device whose (class of it as lowercase = "battery" AND service key value name of it as lowercase = "cmbatt" AND (description of it as lowercase contains "microsoft acpi" OR description of it as lowercase contains "acpi microsoft")))then "Laptop" else "Desktop"))))else(if (it contains "Linux" OR it contains "AIX" OR it contains "Sun" OR it contains "HP-UX" OR it contains "VMware") then ("Server") else(if((it contains "ios" OR it contains "android" OR it contains "ipad" OR it contains "iphone" OR it contains "ipod" OR it contains "smartphone" OR it contains "msft-" OR it contains "nokia" OR it contains "palm" OR it contains "pocketpc" OR it contains "htc")of(it as lowercase)) then "Mobile" else "Unknown"))))))of name of operating system)RP")},
    {22, LiteralRange("Agent Version"), LiteralRange(R"RP(if exists true whose (if true then in proxy agent context else false) then version of proxy agent else version of client)RP")},
    {23, LiteralRange("ID"), LiteralRange(R"RP(computer id)RP")},
    {24, LiteralRange("Computer Type"), LiteralRange(R"RP(if (exists true whose ( if true then (exists virtual of hardware) else false ) ) then if ( virtual of hardware ) then "Virtual" else "Physical" else if ((version of client < "8.0") or (if (windows of operating system) then (platform id of operating system = 3) else false) or (if (version of client >= "8.2.1078.0") then in proxy agent context else false) or(if ((windows of it OR name of it starts with "Linux") of operating system) then false else true)) then "N/A" else (if exists true whose (if true then( (((item 0 of it contains "VMware") or ((item 0 of it contains "Microsoft") and not (item 1 of it as lowercase contains "surface")) or (item 0 of it contains "Xen") or (item 0 of it contains "Amazon EC2")) of ((value "manufacturer" of it as string, value "product_name" of it as string) of structure "system_information" of smbios))) else false) then "Virtual" else "Physical"))RP")},
    {25, LiteralRange("MAC Address"), LiteralRange(R"RP(if (exists true whose (if true then (exists mac addresses of adapters whose (not loopback of it and address of it as string != "0.0.0.0") of network) else false)) then mac addresses of adapters whose (not loopback of it and address of it as string != "0.0.0.0") of network else "")RP")},
    {26, LiteralRange("OS Family"), LiteralRange(R"RP(if ( not exists true whose ( if true then in proxy agent context else false ) ) then if ( windows of operating system ) then "Windows" else if ( mac of operating system ) then "macOS" else if ( exists true whose ( if true then ( exists linux of operating system ) else false ) ) then if ( linux of operating system ) then "Linux" else "Unix" else if ( name of operating system as lowercase contains "linux" ) then "Linux" else "Unix" else if ( name of operating system as lowercase contains "linux" ) then "Linux" else if ( name of operating system as lowercase contains "win" ) then "Windows" else if ( name of operating system as lowercase contains "apple" ) then "macOS" else "N/A")RP")},
    {27, LiteralRange("OS Name"), LiteralRange(R"RP(if ( exists true whose ( if true then ( exists display name of operating system ) else false ) ) then display name of operating system else name of operating system)RP")},
    {28, LiteralRange("OS Version"), LiteralRange(R"RP(if ( not exists true whose ( if true then in proxy agent context else false ) ) then version of operating system as string else "N/A" )RP")},
    {29, LiteralRange("IDP User Display Name"), LiteralRange(R"RP(if exists true whose (if true then exists display name of idp user of client else false) then display name of idp user of client else "N/A")RP")},
    {30, LiteralRange("IDP User Principal Name"), LiteralRange(R"RP(if exists true whose (if true then exists user principal name of idp user of client else false) then user principal name of idp user of client else "N/A")RP")},
    {31, LiteralRange("IDP Computer Groups"), LiteralRange(R"RP(if exists true whose (if true then exists display names of idp groups of client else false) then display names of idp groups of client else "N/A")RP")},
    {32, LiteralRange("IDP User Groups"), LiteralRange(R"RP(if exists true whose (if true then exists display names of idp groups of idp user of client else false) then display names of idp groups of idp user of client else "N/A")RP")},
    {33, LiteralRange("IDP User Department"), LiteralRange(R"RP(if exists true whose (if true then exists idp user of client else false) then if (exists department of idp user of client) then department of idp user of client else "N/A" else "N/A")RP")},
    {34, LiteralRange("IDP User Location"), LiteralRange(R"RP(if exists true whose (if true then exists idp user of client else false) then if (exists office location of idp user of client) then office location of idp user of client else "N/A" else "N/A")RP")},
    {35, LiteralRange("IDP User Site"), LiteralRange(R"RP(if exists true whose (if true then exists idp user of client else false) then ((if it != "" then it else "N/A") of concatenation ", " of ((if exists country of idp user of client then country of idp user of client else ""); (if exists state of idp user of client then state of idp user of client else ""); (if exists city of idp user of client then city of idp user of client else "")) whose (it != "")) else "N/A")RP")},
};

// The one reserved ID whose relevance is built at run time rather than taken from kReservedRows.
// Since no row uses it, the later emplace in ReservedProperties always inserts it.
constexpr std::int32_t kClientSettingsID = 14;

// The text selects the client's settings that have a value and are either "__Client_Role" settings
// valued "1" or neither role nor "__Group" settings, minus the excluded names.
AutoUString<UTF8> ClientSettingsRelevance() {
  // The base text leaves three groups open: after "whose", after the first "and", and after "or".
  // It ends with a blank, so the first appended clause needs none of its own.
  AutoUString<UTF8> relevance(LiteralRange(
      R"RP(settings whose ( exists value of it and ( ( name of it starts with "__Client_Role" and value of it equals "1" ) or ( name of it does not start with "__Client_Role" and name of it does not start with "__Group" )RP"));
  // Each clause lands inside the innermost open group, so it narrows only the non-role branch; a
  // role setting with an excluded name would still be reported. The names come in set order, so
  // the text is identical on every run.
  for (const AutoUString<UTF8>& name : ClientSettingsExcludedFromReport()) {
    // Each clause is "and name of it is not" plus the quoted name and a closing blank, which
    // separates it from the next clause or the closing parentheses.
    relevance.Append(LiteralRange("and name of it is not \""));
    relevance.Append(name);
    relevance.Append(LiteralRange("\" "));
  }
  // Closes the three open groups. With no excluded names the text ends "\"__Group\" ) ) ) of
  // client", and with one name N it ends "\"__Group\" and name of it is not \"N\" ) ) ) of
  // client".
  relevance.Append(LiteralRange(") ) ) of client"));
  return relevance;
}

// Names to IDs, for lookups without walking the table; the first ID of a name wins, as a walk in ID
// order would find it.
const std::unordered_map<std::string_view, std::int32_t>& ReservedIDsByName() {
  // A function-local static is built once, on the first call, and C++ makes concurrent first
  // callers wait for that one build. Building it calls ReservedProperties first, so this index is
  // destroyed before the table, and its string_view keys never outlive the strings they view.
  static const std::unordered_map<std::string_view, std::int32_t> ids = [] {
    std::unordered_map<std::string_view, std::int32_t> byName;
    // emplace leaves an existing key alone, and the map is walked in ascending ID order. So a name
    // shared by two IDs maps to the lower one, matching the header's promise.
    for (const auto& [id, property] : ReservedProperties()) byName.emplace(property.name.View(), id);
    return byName;
  }();
  return ids;
}

}  // namespace

// Also a function-local static. ClientSettingsRelevance reads it in the middle of the table's
// first build, so it gets built by then at the latest.
const std::set<AutoUString<UTF8>>& ClientSettingsExcludedFromReport() {
  // Kept in a std::set, so the composed relevance lists the names in sorted order whatever their
  // order here, and a name written twice would appear once.
  static const std::set<AutoUString<UTF8>> names = {
      AutoUString<UTF8>(LiteralRange("_QXLRelay_Comm_KeyExchangePassword")),
      AutoUString<UTF8>(LiteralRange("_QXLRelay_Comm_OneTimeKeyExchangePasswords")),
      AutoUString<UTF8>(LiteralRange("_QXLRelay_Comm_ClientCertUpdatePassword")),
  };
  return names;
}

// The table is built on the first call from the fixed rows plus the composed "Client Settings"
// entry. Every later call returns the same map, and nothing changes it after that.
const std::map<std::int32_t, ReservedProperty>& ReservedProperties() {
  static const std::map<std::int32_t, ReservedProperty> table = [] {
    std::map<std::int32_t, ReservedProperty> properties;
    // The rows are copied into owned strings, so each ReservedProperty carries its own name and
    // relevance text.
    for (const ReservedRow& row : kReservedRows) {
      // The row's ID is stored both as the map key and inside the value, so a ReservedProperty
      // handed on alone still knows its ID.
      properties.emplace(row.id, ReservedProperty{row.id, AutoUString<UTF8>(row.name), AutoUString<UTF8>(row.relevance)});
    }
    // Inserted after the rows. This is the step that runs ClientSettingsRelevance, and with it the
    // first use of the excluded-name set.
    properties.emplace(kClientSettingsID, ReservedProperty{kClientSettingsID, AutoUString<UTF8>(LiteralRange("Client Settings")),
                                                           ClientSettingsRelevance()});
    // The finished map is returned by value into the static, whose initialization completes only
    // if no step above threw.
    return properties;
  }();
  return table;
}

// A whole-name lookup through the index rather than a walk of the table; a name that is not
// reserved gives 0.
std::int32_t FindReservedPropertyID(TextRange name) {
  const auto& ids = ReservedIDsByName();
  // Hashing and comparing a string_view goes by bytes, so the match is case-sensitive and ignores
  // nothing. Example: "OS" gives 1, while "os" and "OS " give 0.
  const auto it = ids.find(name.View());
  return it == ids.end() ? 0 : it->second;
}
