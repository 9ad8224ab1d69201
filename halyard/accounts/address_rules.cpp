/*
 * Answers, for one server's address lists, whether a client is refused or is exempt from a
 * protective rule. Both public functions go in two passes over fresh queries: first the rows that
 * parse as networks, where the first one containing the address settles the answer, then the rows
 * as wildcard masks, filtered by type in the SQL. Only when neither pass returns does the default
 * apply, and a database failure ends in that same default.
 */
#include "halyard/accounts/address_rules.h"

#include "halyard/accounts/address_match.h"
#include "halyard/common/diagnostics.h"

namespace halyard {

namespace {

using platform::com::Variant;
using platform::db::Command;
using platform::db::Recordset;

// The "?" markers are filled by position, so the server identifier must be appended before the
// type. Pass a type only with a text that has a second marker.
Recordset Select(platform::db::Connection& connection, const wchar_t* text, const std::wstring& server,
                 const Variant* type = nullptr) {
  Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(text);
  command.AppendParameter(Command::CreateParameter(L"serverid", platform::db::adVarWChar, platform::db::adParamInput,
                                                   static_cast<long>(server.size()), Variant(server)));
  if (type)
    command.AppendParameter(
        Command::CreateParameter(L"type", platform::db::adInteger, platform::db::adParamInput, 4, *type));
  return command.Execute();
}

std::wstring TextOf(const Variant& v) { return v.IsNullOrEmpty() ? std::wstring() : v.ToString(); }

}  // namespace

bool QueryRestrictedIP(platform::db::Connection& connection, const CServerAddressLists& lists,
                       const std::wstring& dottedAddress, const std::wstring& hostName) {
  if (!lists.enableRestricted) return false;
  bool result = lists.restrictNonListed;
  try {
    uint32_t address = 0;
    const bool parsed = ParseDottedIPv4(dottedAddress, address);
    {
      Recordset rows =
          Select(connection, L"SELECT HOST_IP_MASK, RESTRICTION_TYPE FROM SERVERDOMAINS WHERE SERVER_IDENTIFIER = ?",
                 lists.serverIdentifier);
      // An address that is not dotted IPv4 cannot lie in a network, so the loop is skipped and
      // such a client is judged by the masks alone.
      for (; parsed && rows.IsOpen() && !rows.IsEOF(); rows.MoveNext()) {
        uint32_t network = 0;
        int prefix = 0;
        if (ParseNetworkRule(TextOf(rows.GetValue(L"HOST_IP_MASK")), network, prefix) &&
            NetworkContains(network, prefix, address)) {
          const Variant& type = rows.GetValue(L"RESTRICTION_TYPE");
          // A containing network with a null type admits, as does any type other than 1.
          return !type.IsNullOrEmpty() && type.ToInt32() == 1;
        }
      }
    }
    const wchar_t* const byType =
        L"SELECT HOST_IP_MASK FROM SERVERDOMAINS WHERE SERVER_IDENTIFIER = ? AND RESTRICTION_TYPE = ?";
    // Type 1 goes first so that a refusing mask beats an admitting one matching the same client;
    // swapping the two would reverse that.
    for (int type : {1, 0}) {
      const Variant t(type);
      Recordset rows = Select(connection, byType, lists.serverIdentifier, &t);
      for (; rows.IsOpen() && !rows.IsEOF(); rows.MoveNext())
        if (MatchAddressMask(TextOf(rows.GetValue(L"HOST_IP_MASK")), dottedAddress, hostName)) return type == 1;
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::IsRestrictedIP", true);
  }
  return result;
}

bool QueryExcludedIP(platform::db::Connection& connection, const CServerAddressLists& lists,
                     const std::wstring& dottedAddress, const std::wstring& hostName, int32_t type) {
  if (!lists.enableExclusions) return false;
  try {
    uint32_t address = 0;
    if (ParseDottedIPv4(dottedAddress, address)) {
      Recordset rows =
          Select(connection, L"SELECT HOST_IP_MASK, EXCLUSION_TYPE FROM SERVERIPEXCLUSIONS WHERE SERVER_IDENTIFIER = ?",
                 lists.serverIdentifier);
      for (; rows.IsOpen() && !rows.IsEOF(); rows.MoveNext()) {
        uint32_t network = 0;
        int prefix = 0;
        if (ParseNetworkRule(TextOf(rows.GetValue(L"HOST_IP_MASK")), network, prefix) &&
            NetworkContains(network, prefix, address)) {
          const Variant& t = rows.GetValue(L"EXCLUSION_TYPE");
          return !t.IsNullOrEmpty() && t.ToInt32() == type;
        }
      }
    }
    const Variant t(type);
    Recordset rows = Select(
        connection, L"SELECT HOST_IP_MASK FROM SERVERIPEXCLUSIONS WHERE SERVER_IDENTIFIER = ? AND EXCLUSION_TYPE = ?",
        lists.serverIdentifier, &t);
    for (; rows.IsOpen() && !rows.IsEOF(); rows.MoveNext())
      if (MatchAddressMask(TextOf(rows.GetValue(L"HOST_IP_MASK")), dottedAddress, hostName)) return true;
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::IsExcludedIP", true);
  }
  return false;
}

}  // namespace halyard
