#pragma once
// The stored form of a folder's network-drive password, which the FTP service decrypts before it
// connects the share: NETWORK_PASSWORD holds the standard Base64 text of a Blowfish ciphertext
// (ECB, the configured 45-byte key) of one block that is not part of the password, the
// password's ANSI bytes and zero filler to the end of the last block; NETWORK_PASSWORD_MODE is
// true and NETWORK_PASSWORD_LENGTH counts the password's bytes.
#include <cstdint>
#include <string>

namespace bowsprit {

enum class NetworkKeyState {
  NotConfigured,  // no key: passwords are stored in plain text
  Configured,
  Unusable,  // a key that is not 45 printable ASCII characters
};

// The key: the PasswordKey attribute of config.xml's first NETWORKDRIVE element, beside the
// program (read anew at every call), which the FTP service reads too.
NetworkKeyState ReadNetworkPasswordKey(std::string& key);

// The stored text of the password with the given first block; length receives the count of the
// password's bytes. Raises a ComError for a password that the ANSI code page cannot hold (it
// would not decrypt to itself) or a cipher failure.
std::wstring EncryptNetworkPassword(const std::string& key, const std::wstring& password,
                                    const unsigned char (&firstBlock)[8], std::int32_t& length);

}  // namespace bowsprit
