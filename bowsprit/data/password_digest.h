#pragma once
// The stored password forms that the FTP service checks at login: PASSWORD_FORMAT 1 is MD5 and 2
// SHA-1 of the password's UTF-16LE code units (no terminator, no salt), kept as standard Base64
// without "=" padding or line breaks.
#include <string>

namespace bowsprit {

constexpr int kPasswordPlain = 0;
constexpr int kPasswordMD5 = 1;
constexpr int kPasswordSHA1 = 2;

// The PASSWORD text for format 1 or 2; empty for any other format or when the digest could not
// be computed (a text that is not the digest would lock the account out, so nothing is stored
// then).
std::wstring MakePasswordDigest(const std::wstring& password, int format);

}  // namespace bowsprit
