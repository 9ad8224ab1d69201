/*
 * Checks how a folder's network password is stored, first through EncryptNetworkPassword alone and
 * then through a folder record and its database row. With a usable key in the configuration, the
 * row gets Base64 of a random first block and the encrypted password, together with a mode flag
 * and the length. Without a key it gets the plain text and a cleared flag, and with an unusable
 * key it stays as it was.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

#include "bowsprit/data/database_folder.h"
#include "bowsprit/data/network_password.h"
#include "bowsprit/data/tests/record_fixture.h"
#include "keelson/runtime/codec/blowfish.h"

namespace bowsprit {
namespace {

using platform::com::Variant;

// The length matters: the key must be exactly 45 bytes, and the tests below derive bad keys by
// cutting or adding bytes.
const std::string kKey = "Orvik-network-drive-key-0123456789abcdefghijk";
constexpr unsigned char kFirst[8] = {'F', 'I', 'R', 'S', 'T', 'B', 'L', 'K'};

// Expected texts computed apart from this code (another Blowfish implementation, ECB, the 45-byte
// key above, the block "FIRSTBLK", the password's bytes and zero filler).
TEST(NetworkPasswordTest, StoredFormOfKnownPasswords) {
  struct Case {
    const wchar_t* password;
    const wchar_t* stored;
    std::int32_t length;
  };
  // The password is filled to whole 8-byte blocks: 6 and 8 bytes both give one block after the
  // first, 16 bytes in all, and an empty password gives the first block alone.
  for (const Case& c : {Case{L"secret", L"nrHIie4gEHr96xoGIOvaxJ==", 6},
                        Case{L"12345678", L"nrXEag5sHEzTUQpo4XUFjw==", 8}, Case{L"", L"nrXEag5sHEw=", 0}}) {
    // Starts at a value no password has, so the 0 for the empty password is seen to be written.
    std::int32_t length = -1;
    EXPECT_EQ(EncryptNetworkPassword(kKey, c.password, kFirst, length), c.stored);
    EXPECT_EQ(length, c.length);
  }
}

// Bytes that the random-text alphabet turns into "FIRSTBLK", over and over.
bool FirstBlockSource(void* buffer, std::size_t size) {
  static constexpr unsigned char kIndexes[8] = {15, 18, 27, 28, 29, 11, 21, 20};
  auto* out = static_cast<unsigned char*>(buffer);
  // Each call starts the cycle anew, so the result is fixed for a request of any size.
  for (std::size_t i = 0; i < size; ++i) out[i] = kIndexes[i % 8];
  return true;
}

class NetworkPasswordFolderTest : public testing::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    platform::db::Connection c = Open();
    // The row starts with the text 'old' and the mode set, so both a rewrite and an untouched row
    // can be recognised.
    bowsprit::Run(c,
                  L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, NAME, ALIAS, NETWORK_PASSWORD, NETWORK_PASSWORD_MODE) "
                  L"VALUES (5, 5, 'n', '/', 'old', ?)",
                  {Variant(true)});
    m_id = GetLastIdentity(&c).ToInt32();
  }
  void TearDown() override {
    // The random source is shared by the whole process, so the fixed bytes must not outlive the
    // test.
    detail::SetRandomSource(nullptr);
    RecordTest::TearDown();
  }
  // The key goes into the XML attribute unescaped, so it must not contain quotes, ampersands or
  // angle brackets.
  void Configure(const std::string& key) {
    WriteConfig("<CONFIGURATION><DATABASE ConnectionString=\"\"/><NETWORKDRIVE PasswordKey=\"" + key +
                "\"/></CONFIGURATION>");
  }
  void Put(const std::wstring& password) {
    CDatabaseFolder folder(false, Variant::I4(5));
    folder.SetConnection(Open());
    ASSERT_TRUE(folder.LoadDatabase(m_id));
    folder.SetNetworkPassword(password);
    // The save is expected to succeed even when the key is unusable; only the row shows that the
    // password was not taken.
    EXPECT_TRUE(folder.UpdateDatabase());
  }
  Variant Cell(const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM FOLDERS WHERE ID = ?").c_str(), {Variant::I4(m_id)});
  }
  std::int32_t m_id = 0;
};

TEST_F(NetworkPasswordFolderTest, WithAKeyTheStoredFormIsWritten) {
  Configure(kKey);
  detail::SetRandomSource(&FirstBlockSource);
  Put(L"secret");
  EXPECT_EQ(Cell(L"NETWORK_PASSWORD").ToString(), L"nrHIie4gEHr96xoGIOvaxJ==");
  EXPECT_TRUE(Cell(L"NETWORK_PASSWORD_MODE").ToBool());
  EXPECT_EQ(Cell(L"NETWORK_PASSWORD_LENGTH").ToInt32(), 6);
}

TEST_F(NetworkPasswordFolderTest, TheStoredFormDecryptsAsTheFtpServiceDecryptsIt) {
  Configure(kKey);
  Put(L"p@ss word!");
  // Base64, Blowfish ECB over whole blocks plus one, the password from byte 8 on.
  const std::string stored = platform::text::ToUtf8(Cell(L"NETWORK_PASSWORD").ToString());
  const std::int32_t length = Cell(L"NETWORK_PASSWORD_LENGTH").ToInt32();
  std::vector<unsigned char> decoded(stored.size());
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(stored.data()),
                                static_cast<int>(stored.size()));
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts the bytes that "=" stands for, so one is taken off for each. Here 8 +
  // 16 = 24 bytes encode to 32 characters without any "=".
  const std::size_t bytes = static_cast<std::size_t>(n) - (stored.size() - stored.find_last_not_of('=') - 1);
  // Rounds down to whole blocks and adds one: 24 bytes become 32, with the last 8 left zero.
  std::vector<unsigned char> plain(bytes - bytes % 8 + 8, 0);
  std::memcpy(plain.data(), decoded.data(), bytes);
  CBlowFish cipher(reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size());
  cipher.Decrypt(plain.data(), plain.size(), CBlowFish::ECB);
  // The stored length is what ends the password; filler and the decrypted extra block follow it.
  EXPECT_EQ(std::string(plain.begin() + 8, plain.begin() + 8 + length), "p@ss word!");
}

TEST_F(NetworkPasswordFolderTest, WithoutAKeyThePlainTextIsWritten) {
  Put(L"secret");
  EXPECT_EQ(Cell(L"NETWORK_PASSWORD").ToString(), L"secret");
  // The mode was set in the row, so saving plain text must clear it, or a reader would try to
  // decrypt it.
  EXPECT_FALSE(Cell(L"NETWORK_PASSWORD_MODE").ToBool());
}

TEST_F(NetworkPasswordFolderTest, AnUnusableKeyChangesNothing) {
  struct Case {
    const char* name;
    std::string key;
    std::wstring password;
  };
  // The lengths are 44, 46 and 45 bytes. The last has the right length, 43 + 2, and fails only for
  // its bytes above 127.
  const Case cases[] = {
      {"short key", kKey.substr(1), L"secret"},
      {"long key", kKey + "x", L"secret"},
      {"key beyond printable ASCII", kKey.substr(2) + "\xC3\xA9", L"secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.key);
    Put(c.password);
    EXPECT_EQ(Cell(L"NETWORK_PASSWORD").ToString(), L"old");
    EXPECT_TRUE(Cell(L"NETWORK_PASSWORD_MODE").ToBool());
  }
}

}  // namespace
}  // namespace bowsprit
