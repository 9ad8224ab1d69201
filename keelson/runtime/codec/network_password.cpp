/*
 * Turns a password into Base64 text and back, with Blowfish in between. Encryption puts the
 * caller's block in front of the ANSI bytes, and decryption skips that block again. Zero filler
 * does not mark where the password ends, so the length given out by one function has to be stored
 * and passed to the other. Encryption reports trouble by throwing ComError, while decryption turns
 * bad input and cipher exceptions into result values.
 */
#include "keelson/runtime/codec/network_password.h"

#include <openssl/evp.h>

#include <vector>

#include "keelson/runtime/codec/blowfish.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"

namespace {

namespace text = platform::text;
using platform::com::ComError;

constexpr std::size_t kKeyLength = 45;
constexpr std::size_t kBlock = 8;

// Standard Base64 (padding optional, white space skipped); false for anything else.
bool DecodeBase64(const std::wstring& stored, std::vector<unsigned char>& out) {
  std::string clean;
  for (wchar_t c : stored) {
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') continue;
    // Checked before the narrowing below, which would turn U+0141 into 'A' (0x41).
    if (c > 0x7F) return false;
    clean += static_cast<char>(c);
  }
  // Padding is stripped and rebuilt, so "QUI" and "QUI=" both decode. A remainder of one character
  // is refused because its 6 bits cannot make a byte.
  size_t padding = 0;
  while (!clean.empty() && clean.back() == '=') {
    clean.pop_back();
    ++padding;
  }
  if (padding > 2 || clean.size() % 4 == 1) return false;
  const size_t missing = (4 - clean.size() % 4) % 4;
  clean.append(missing, '=');
  out.assign(clean.size() / 4 * 3, 0);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" answers 3, and taking off the 1 missing
  // character leaves the 2 bytes "AB".
  out.resize(static_cast<size_t>(n) - missing);
  return true;
}

}  // namespace

// The functions below do not call this check; the cipher itself accepts other key lengths too.
bool IsUsableNetworkPasswordKey(const std::string& key) {
  if (key.size() != kKeyLength) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::wstring EncryptNetworkPassword(const std::string& key, const std::wstring& password,
                                    const unsigned char (&firstBlock)[8], std::int32_t& length) {
  const std::string bytes = text::ToAnsi(password);
  // The round trip reveals characters that were lost or replaced in the conversion.
  if (text::FromAnsi(bytes) != password)
    throw ComError(platform::com::E_INVALIDARG, L"Bowsprit", L"The password has characters the ANSI code page lacks.");
  std::vector<unsigned char> buffer(firstBlock, firstBlock + kBlock);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  // Rounds up to whole blocks: 5 password bytes make 8 + 5 = 13, filled to 16, while 8 make
  // exactly 16 and get no filler.
  buffer.resize((buffer.size() + kBlock - 1) / kBlock * kBlock, 0);
  try {
    CBlowFish cipher(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    cipher.Encrypt(buffer.data(), buffer.size(), CBlowFish::ECB);
  } catch (const CBlowfishException& e) {
    throw ComError(platform::com::E_FAIL, L"Bowsprit", e.GetErrorString());
  }
  // Four characters for each started group of 3 bytes, plus the terminating zero that
  // EVP_EncodeBlock writes but leaves out of n: 16 bytes need 24 + 1.
  std::vector<unsigned char> encoded(4 * ((buffer.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(encoded.data(), buffer.data(), static_cast<int>(buffer.size()));
  if (n < 0) throw ComError(platform::com::E_FAIL, L"Bowsprit", L"The password could not be encoded.");
  // Counts ANSI bytes, which can differ from the number of characters in the password.
  length = static_cast<std::int32_t>(bytes.size());
  return std::wstring(encoded.begin(), encoded.begin() + n);
}

NetworkPasswordDecryption DecryptNetworkPassword(const std::string& key, const std::wstring& stored,
                                                 std::int64_t length, std::wstring& password) {
  std::vector<unsigned char> decoded;
  if (!DecodeBase64(stored, decoded) || decoded.empty()) return NetworkPasswordDecryption::Refused;
  // Whole blocks plus one: a text of whole blocks gains a zero block.
  std::vector<unsigned char> plain(decoded.size() - decoded.size() % kBlock + kBlock, 0);
  // A partial last block is completed by the zeros already there: 20 decoded bytes lie in a buffer
  // of 20 - 4 + 8 = 24.
  std::copy(decoded.begin(), decoded.end(), plain.begin());
  // The password lies after the first block and inside the buffer.
  if (length < 0 || static_cast<std::uint64_t>(length) > plain.size() - kBlock)
    return NetworkPasswordDecryption::Refused;
  try {
    CBlowFish cipher(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    cipher.Decrypt(plain.data(), plain.size(), CBlowFish::ECB);
  } catch (const CBlowfishException&) {
    return NetworkPasswordDecryption::CipherFailed;
  }
  // The check on length above keeps the end of this range inside the buffer.
  password = text::FromAnsi(std::string(plain.begin() + kBlock, plain.begin() + kBlock + length));
  return NetworkPasswordDecryption::Decrypted;
}
