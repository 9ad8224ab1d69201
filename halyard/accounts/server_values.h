#pragma once
// What the account code needs of the server object: installed by the server when it is made, so
// that the account code needs nothing of the server's own header. Each entry answers the running
// server's value, or its default while no server runs (as when no source is installed).
#include <cstdint>
#include <string>

#include "platform/com/variant.h"

namespace halyard {

struct CAuthenticationSettings;

struct CServerValueSource {
  // The case rules and the logon service of the authentication; false when no server runs.
  bool (*authenticationSettings)(CAuthenticationSettings& out);
  // BAN_INTERVAL, in seconds.
  int64_t (*banInterval)();
  // BroadcastClientSessionData of config.xml.
  bool (*broadcastClientSessionData)();
  // Bans the address from the account (a retry ban), as the server's account bans do.
  void (*addBannedIP)(const platform::com::Variant& accountID, const std::wstring& address, int32_t banType);
  // An account's quota total of a period, read from the transfer log.
  int64_t (*quotaTotal)(const platform::com::Variant& accountID, bool download, int32_t period, bool kb,
                        platform::com::DATE now);
  // NETWORKDRIVE/PasswordKey of config.xml: the key of stored network-drive passwords.
  std::string (*networkPasswordKey)();
};

void SetServerValueSource(const CServerValueSource* source);
// Null until the server has installed its source.
const CServerValueSource* ServerValueSource();

}  // namespace halyard
