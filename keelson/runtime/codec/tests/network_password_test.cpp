/*
 * Checks the encryption and decryption of stored network passwords against fixed texts, a round
 * trip, bad input and the key rule. The fixed texts tie the format to an outside reference, which
 * a round trip alone could not do, since a matching mistake in both directions would cancel out.
 * Failure cases preload the output with a marker word to show that a call that does not decrypt
 * leaves the caller's string alone.
 */
#include "keelson/runtime/codec/network_password.h"

#include <gtest/gtest.h>

namespace {

const std::string kKey = "Orvik-network-drive-key-0123456789abcdefghijk";
constexpr unsigned char kFirst[8] = {'F', 'I', 'R', 'S', 'T', 'B', 'L', 'K'};

// Stored texts computed apart from this code (another Blowfish implementation, ECB, the key
// above, the block "FIRSTBLK", the password's bytes and zero filler).
TEST(NetworkPassword, KnownStoredFormsDecrypt) {
  // The lengths cover a partly filled block (6), a full one (8) and no password block at all (0).
  // The last case is the first without its "==", so padding is optional.
  struct Case {
    const wchar_t* stored;
    std::int64_t length;
    const wchar_t* password;
  };
  for (const Case& c :
       {Case{L"nrHIie4gEHr96xoGIOvaxJ==", 6, L"secret"}, Case{L"nrTSeg6zZHpIOZjk8TDDkz==", 8, L"12345678"},
        Case{L"nrXEag5sHEw=", 0, L""}, Case{L"nrHEbt6vYAm29esYSAhcjQ", 6, L"secret"}}) {
    SCOPED_TRACE(testing::Message() << c.length);
    // The marker matters most for the empty password: the string must really be overwritten with
    // an empty text.
    std::wstring password = L"untouched";
    EXPECT_EQ(DecryptNetworkPassword(kKey, c.stored, c.length, password), NetworkPasswordDecryption::Decrypted);
    EXPECT_EQ(password, c.password);
  }
}

TEST(NetworkPassword, WhatIsEncryptedDecryptsWithTheSameKeyOnly) {
  std::int32_t length = 0;
  const std::wstring stored = EncryptNetworkPassword(kKey, L"p@ss word!", kFirst, length);
  EXPECT_EQ(length, 10);
  std::wstring password;
  ASSERT_EQ(DecryptNetworkPassword(kKey, stored, length, password), NetworkPasswordDecryption::Decrypted);
  EXPECT_EQ(password, L"p@ss word!");

  std::string other = kKey;
  other[0] = 'X';
  std::wstring wrong;
  // A wrong key still ends in Decrypted, so the status says nothing about the key; the text has to
  // be compared.
  ASSERT_EQ(DecryptNetworkPassword(other, stored, length, wrong), NetworkPasswordDecryption::Decrypted);
  EXPECT_NE(wrong, L"p@ss word!");
}

TEST(NetworkPassword, ALengthOutsideTheDecryptedBytesOrAnUndecodableTextIsRefused) {
  // Two blocks decode to 16 bytes: a 24-byte buffer with 16 bytes after the first block.
  struct Case {
    const char* name;
    const wchar_t* stored;
    std::int64_t length;
  };
  const Case cases[] = {
      {"one byte past the buffer", L"nrHIie4gEHr96xoGIOvaxJ==", 17},
      {"far past the buffer", L"nrHIie4gEHr96xoGIOvaxJ==", 1 << 30},
      {"negative", L"nrHIie4gEHr96xoGIOvaxJ==", -1},
      {"not Base64", L"not*base64!", 0},
      {"nothing decoded", L"====", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring password = L"untouched";
    EXPECT_EQ(DecryptNetworkPassword(kKey, c.stored, c.length, password), NetworkPasswordDecryption::Refused);
    EXPECT_EQ(password, L"untouched");
  }
  // The whole buffer after the first block is still inside it.
  std::wstring password;
  // Length 16 also takes in the zero filler and the block's worth of bytes behind it, so just the
  // six password characters are compared.
  EXPECT_EQ(DecryptNetworkPassword(kKey, L"nrHIie4gEHr96xoGIOvaxJ==", 16, password),
            NetworkPasswordDecryption::Decrypted);
  EXPECT_EQ(password.substr(0, 6), L"secret");
}

TEST(NetworkPassword, AnEmptyKeyFailsTheCipher) {
  std::wstring password = L"untouched";
  // An empty key is reported apart from Refused, although the stored text and length are valid.
  EXPECT_EQ(DecryptNetworkPassword("", L"nrHIie4gEHr96xoGIOvaxJ==", 6, password),
            NetworkPasswordDecryption::CipherFailed);
  EXPECT_EQ(password, L"untouched");
}

TEST(NetworkPassword, KeysAre45PrintableCharacters) {
  EXPECT_TRUE(IsUsableNetworkPasswordKey(kKey));
  EXPECT_FALSE(IsUsableNetworkPasswordKey(kKey.substr(1)));
  EXPECT_FALSE(IsUsableNetworkPasswordKey(kKey + "x"));
  // Dropping one character and adding 0x7F keeps the length at 45, so this case fails on the
  // unprintable character alone.
  EXPECT_FALSE(IsUsableNetworkPasswordKey(kKey.substr(1) + "\x7F"));
}

}  // namespace
