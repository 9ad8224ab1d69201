// The texts of the negotiated protocol and algorithms, shown by "STAT" and to scripts.
#include "halyard/tls/security_context.h"

namespace halyard {

namespace {

// One row of a table: the number to match exactly and the fixed text shown for it.
struct NameEntry {
  uint32_t value;
  const wchar_t* text;
};

// Server and client sides have rows of their own. Values are compared whole and not as a mask, so
// 0x30, which joins both sides of SSL 3.0, matches neither 0x10 nor 0x20 and reads as unknown.
constexpr NameEntry kProtocols[] = {
    {0x1, L"Private Communications Technology 1.0 server-side (Obsolete)"},
    {0x2, L"Private Communications Technology 1.0 client-side (Obsolete)"},
    {0x4, L"Secure Sockets Layer 2.0 server-side. Superseded by SP_PROT_TLS1_SERVER"},
    {0x8, L"Secure Sockets Layer 2.0 client-side. Superseded by SP_PROT_TLS1_CLIENT"},
    {0x10, L"Secure Sockets Layer 3.0 server-side"},
    {0x20, L"Secure Sockets Layer 3.0 client-side"},
    {kProtTls10Server, L"Transport Layer Security 1.0 server-side"},
    {kProtTls10Client, L"Transport Layer Security 1.0 client-side"},
    {kProtTls11Server, L"Transport Layer Security 1.1 server-side"},
    {kProtTls11Client, L"Transport Layer Security 1.1 client-side"},
    {kProtTls12Server, L"Transport Layer Security 1.2 server-side"},
    {kProtTls12Client, L"Transport Layer Security 1.2 client-side"},
    {kProtTls13Server, L"Transport Layer Security 1.3 server-side"},
    {kProtTls13Client, L"Transport Layer Security 1.3 client-side"},
};

// Zero has a row here, so a cipher value of 0 reads "No encryption". The hash and exchange tables
// have none, and there 0 gives the unknown text.
constexpr NameEntry kCiphers[] = {
    {0, L"No encryption"},
    {0x6601, L"DES encryption algorithm"},
    {0x6602, L"RC2 block encryption algorithm"},
    {0x6603, L"Triple DES encryption algorithm"},
    {0x660A, L"Skipjack block encryption algorithm (FORTEZZA)"},
    {0x660E, L"AES 128-bit encryption algorithm"},
    {0x660F, L"AES 192-bit encryption algorithm"},
    {0x6610, L"AES 256-bit encryption algorithm"},
    {0x6801, L"RC4 stream encryption algorithm"},
    {0x6802, L"ChaCha20-Poly1305 stream encryption algorithm"},
};

constexpr NameEntry kHashes[] = {
    {0x8003, L"MD5 hashing algorithm"},     {0x8004, L"SHA hashing algorithm"},
    {0x800C, L"SHA-256 hashing algorithm"}, {0x800D, L"SHA-384 hashing algorithm"},
    {0x800E, L"SHA-512 hashing algorithm"},
};

constexpr NameEntry kExchanges[] = {
    {0xA400, L"RSA key exchange"},
    {0xAA02, L"Diffie-Hellman key exchange"},
    {0xAA05, L"Elliptic curve Diffie-Hellman key exchange"},
    {0xAE06, L"Ephemeral elliptic curve Diffie-Hellman key exchange"},
};

// The table size is deduced from the array, so tables of different lengths share this one scan.
// The first matching row wins, and a value without a row returns the caller's own fallback text
// instead of failing.
template <size_t N>
std::wstring Lookup(const NameEntry (&table)[N], uint32_t value, const wchar_t* unknown) {
  for (const auto& e : table)
    if (e.value == value) return e.text;
  return unknown;
}

}  // namespace

// Reads the number that CompleteHandshake stored, without asking the session again. The three
// methods below work the same way, each with its own field and table.
std::wstring CSecurityContext::GetProtocol() const {
  return Lookup(kProtocols, m_ConnectionInfo.dwProtocol, L"Unknown Protocol");
}

std::wstring CSecurityContext::GetCipher() const {
  return Lookup(kCiphers, m_ConnectionInfo.aiCipher, L"Unknown Cipher");
}

std::wstring CSecurityContext::GetHash() const { return Lookup(kHashes, m_ConnectionInfo.aiHash, L"Unknown Hash"); }

std::wstring CSecurityContext::GetExchange() const {
  return Lookup(kExchanges, m_ConnectionInfo.aiExch, L"Unknown Key Exchange");
}

}  // namespace halyard
