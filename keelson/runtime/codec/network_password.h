#pragma once
// The stored form of a folder's network-drive password, written by the automation server's data
// layer and decrypted by the FTP service before it connects the share: NETWORK_PASSWORD holds
// the standard Base64 text of a Blowfish ciphertext (ECB, the configured 45-byte key) of one
// block that is not part of the password, the password's ANSI bytes and zero filler to the end
// of the last block; NETWORK_PASSWORD_MODE is true and NETWORK_PASSWORD_LENGTH counts the
// password's bytes.
#include <cstdint>
#include <string>

// A key is 45 printable ASCII characters.
bool IsUsableNetworkPasswordKey(const std::string& key);

// The stored text of the password with the given first block; length receives the count of the
// password's bytes. Raises a ComError for a password that the ANSI code page cannot hold (it
// would not decrypt to itself) or a cipher failure.
std::wstring EncryptNetworkPassword(const std::string& key, const std::wstring& password,
                                    const unsigned char (&firstBlock)[8], std::int32_t& length);

enum class NetworkPasswordDecryption {
  Decrypted,
  // Not a stored form of `length` bytes: a text that decodes to nothing, or a length outside
  // the decrypted bytes after the first block.
  Refused,
  // The cipher failed (an unusable key): the stored text stands as it is.
  CipherFailed,
};

// Decrypts the stored text into `password`, which is left alone unless Decrypted.
NetworkPasswordDecryption DecryptNetworkPassword(const std::string& key, const std::wstring& stored,
                                                 std::int64_t length, std::wstring& password);
