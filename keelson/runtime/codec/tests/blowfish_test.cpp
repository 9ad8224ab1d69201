/*
 * Checks the Blowfish class against fixed vectors in its three modes, then its handling of bad
 * lengths and overlong keys. Hex and ToHex translate between the vectors' text and the bytes that
 * the cipher works on. The chained modes are also checked for starting each call from the same
 * chaining block, and refused calls for leaving the buffer as it was.
 */
#include "keelson/runtime/codec/blowfish.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Expects an even number of digits, since a single last one is dropped. std::stoi throws when a
// pair does not start with a hex digit.
std::vector<unsigned char> Hex(const std::string& h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const std::vector<unsigned char>& b) {
  // Upper case, because the results are compared as text with the vectors.
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The keys range from 1 byte ("F0") to 24 bytes, so key lengths that are not a multiple of 4 are
// covered too.
TEST(Blowfish, PublishedVectorsInEcb) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = Hex(c.key);
    CBlowFish bf(key.data(), key.size());
    auto buf = Hex(c.plain);
    bf.Encrypt(buf.data(), buf.size(), CBlowFish::ECB);
    EXPECT_EQ(ToHex(buf), c.cipher);
    // Decrypts the ciphertext in place with the same object, which shows that encrypting left the
    // key schedule intact.
    bf.Decrypt(buf.data(), buf.size(), CBlowFish::ECB);
    EXPECT_EQ(ToHex(buf), c.plain);
  }
}

TEST(Blowfish, CbcAndCfbVectorsAndIndependentCalls) {
  const auto key = Hex("0123456789ABCDEFF0E1D2C3B4A59687");
  const SBlock iv(0xFEDCBA98u, 0x76543210u);
  // The explicit length keeps the four zero bytes; without it the string would end after 28
  // characters.
  std::string text("7654321 Now is the time for \0\0\0\0", 32);
  const std::vector<unsigned char> plain(text.begin(), text.end());
  struct Case {
    int mode;
    size_t length;
    const char* cipher;
  } cases[] = {
      {CBlowFish::CBC, 32, "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"},
      {CBlowFish::CFB, 24, "E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CBlowFish bf(key.data(), key.size(), iv);
    std::vector<unsigned char> out(c.length);
    bf.Encrypt(plain.data(), out.data(), c.length, c.mode);
    EXPECT_EQ(ToHex(out), c.cipher);
    // Every call restarts from the initial chain: encrypting the halves separately differs.
    std::vector<unsigned char> halves(plain.begin(), plain.begin() + 16);
    // Both calls start from iv, so the first 8 bytes (16 hex digits) match the single call. There
    // the second block is chained to the first ciphertext block, here to iv again, so the 16 bytes
    // as a whole differ.
    bf.Encrypt(halves.data(), 8, c.mode);
    bf.Encrypt(halves.data() + 8, 8, c.mode);
    EXPECT_NE(ToHex(halves), ToHex(out).substr(0, 32));
    EXPECT_EQ(ToHex(halves).substr(0, 16), ToHex(out).substr(0, 16));
    // Needs no ResetChain, because the calls above left the chaining block unchanged.
    bf.Decrypt(out.data(), c.length, c.mode);
    EXPECT_EQ(out, std::vector<unsigned char>(plain.begin(), plain.begin() + static_cast<long>(c.length)));
  }
}

TEST(Blowfish, KeyAndLengthChecks) {
  // A valid pointer, so that the zero length is what gets refused.
  const unsigned char k = 1;
  std::wstring text;
  try {
    CBlowFish bad(&k, 0);
  } catch (const CBlowfishException& e) {
    text = e.GetErrorString();
  }
  EXPECT_EQ(text, L"Incorrect key length");

  // Beyond 56 bytes, the key counts through its first 56 only.
  std::vector<unsigned char> longKey(70), key56;
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<unsigned char>(i * 7 + 1);
  key56.assign(longKey.begin(), longKey.begin() + 56);
  std::vector<unsigned char> a(8, 0x5A), b(8, 0x5A), c(8, 0x5A);
  CBlowFish(longKey.data(), longKey.size()).Encrypt(a.data(), 8);
  CBlowFish(key56.data(), key56.size()).Encrypt(b.data(), 8);
  // One byte less must change the result. This shows that byte 56 still counts and that a and b do
  // not match merely because the key's tail is ignored.
  CBlowFish(key56.data(), 55).Encrypt(c.data(), 8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);

  CBlowFish bf(key56.data(), 8);
  std::vector<unsigned char> buf(12, 0x11);
  // 12 is not a multiple of 8, and 0 is a multiple that is refused all the same.
  for (size_t len : {size_t{12}, size_t{0}}) {
    // Cleared so that the message of an earlier refusal cannot satisfy this pass.
    text.clear();
    try {
      bf.Encrypt(buf.data(), len, CBlowFish::CBC);
    } catch (const CBlowfishException& e) {
      text = e.GetErrorString();
    }
    EXPECT_EQ(text, L"Incorrect buffer length");
    // With 12 bytes a whole block could have been encrypted before the odd tail was noticed; the
    // unchanged buffer shows that the check comes first.
    EXPECT_EQ(buf, std::vector<unsigned char>(12, 0x11));
  }
}

}  // namespace
