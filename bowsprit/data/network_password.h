#pragma once
// The key of the stored form of a folder's network-drive password (keelson's network_password.h).
#include <cstdint>
#include <string>

#include "keelson/runtime/codec/network_password.h"

namespace bowsprit {

enum class NetworkKeyState {
  NotConfigured,  // no key: passwords are stored in plain text
  Configured,
  Unusable,  // a key that is not 45 printable ASCII characters
};

// The key: the PasswordKey attribute of config.xml's first NETWORKDRIVE element, beside the
// program (read anew at every call), which the FTP service reads too.
NetworkKeyState ReadNetworkPasswordKey(std::string& key);

// The cipher form itself is the one the FTP service decrypts.
using ::EncryptNetworkPassword;

}  // namespace bowsprit
