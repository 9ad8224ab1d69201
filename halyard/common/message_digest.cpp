/*
 * Computes MD5 and SHA-1 through OpenSSL contexts. A constructor opens the first message, Update
 * feeds it, Final closes it, and only then is the digest read. A failed step clears a flag, after
 * which Update does nothing and Final stores zeros in place of a digest.
 */
#include "halyard/common/message_digest.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/fs/file_info.h"

namespace halyard {
namespace {

EVP_MD_CTX* NewContext() {
  // Throwing here means that no method has to test m_ctx for null.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

// ---- CMD5 ----

CMD5::CMD5() : m_ctx(NewContext()) { Init(); }

CMD5::~CMD5() { EVP_MD_CTX_free(m_ctx); }

void CMD5::Init() {
  m_ok = EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) == 1;
  m_final = false;
  std::memset(m_digest, 0, sizeof m_digest);
}

void CMD5::Update(const void* bytes, uint32_t length) {
  if (m_final || !m_ok || length == 0) return;
  if (EVP_DigestUpdate(m_ctx, bytes, length) != 1) m_ok = false;
}

void CMD5::Final(uint8_t* out) {
  if (m_final) return;
  unsigned int n = 0;
  if (!m_ok || EVP_DigestFinal_ex(m_ctx, m_digest, &n) != 1 || n != kDigestLength) {
    // A context that failed never yields a digest that could match anything.
    std::memset(m_digest, 0, sizeof m_digest);
    m_ok = false;
  }
  m_final = true;
  // After a failure this copies 16 zero bytes, and GetHexDigest answers 32 zeros.
  if (out) std::memcpy(out, m_digest, kDigestLength);
}

std::wstring CMD5::GetHexDigest() const {
  if (!m_final) return {};
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring r;
  r.reserve(kDigestLength * 2);
  for (uint8_t b : m_digest) {
    // High half first: 0xA7 becomes "a7".
    r += kHex[b >> 4];
    r += kHex[b & 15];
  }
  return r;
}

std::vector<uint8_t> CMD5::GetRawDigest() const {
  if (!m_final) return {};
  return std::vector<uint8_t>(m_digest, m_digest + kDigestLength);
}

// ---- CSHA1 ----

CSHA1::CSHA1() : m_ctx(NewContext()) { Reset(); }

CSHA1::~CSHA1() {
  Reset();
  EVP_MD_CTX_free(m_ctx);
}

// m_digest is left alone, so the previous hash stays readable until the next Final.
void CSHA1::Reset() { m_open = EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr) == 1; }

void CSHA1::Update(const void* bytes, uint32_t length) {
  if (!m_open || length == 0) return;
  if (EVP_DigestUpdate(m_ctx, bytes, length) != 1) m_open = false;
}

void CSHA1::Final() {
  // Unlike in CMD5, a second Final without a Reset finds no open message and overwrites the stored
  // digest with zeros.
  unsigned int n = 0;
  if (!m_open || EVP_DigestFinal_ex(m_ctx, m_digest, &n) != 1 || n != kDigestLength)
    std::memset(m_digest, 0, sizeof m_digest);
  // The message is gone: nothing more is taken until Reset.
  EVP_MD_CTX_reset(m_ctx);
  m_open = false;
}

void CSHA1::GetHash(uint8_t* out) const { std::memcpy(out, m_digest, kDigestLength); }

void CSHA1::ReportHash(std::string& text, uint8_t reportType) const {
  if (reportType != REPORT_HEX && reportType != REPORT_DIGIT) {
    text = "Error: Unknown report type!";
    return;
  }
  char piece[8];
  for (size_t i = 0; i < kDigestLength; ++i) {
    // Bytes 0x0A and 0xFF give "0A FF" or "10 255"; the longest piece, a space and three digits,
    // fits in 8 characters.
    if (reportType == REPORT_HEX) std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", m_digest[i]);
    else std::snprintf(piece, sizeof piece, i ? " %u" : "%u", static_cast<unsigned>(m_digest[i]));
    text += piece;
  }
}

bool CSHA1::HashFile(const std::string& path) {
  // Regular files only: a FIFO would block the reader, a directory has no bytes.
  const int fd = platform::fs::OpenFileForReading(path);
  if (fd < 0) return false;
  char buffer[8000];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal broke in before any byte was read, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error leaves only part of the file taken: that message must never give a digest.
      ::close(fd);
      m_open = false;
      return false;
    }
    if (n == 0) break;
    Update(buffer, static_cast<uint32_t>(n));
  }
  ::close(fd);
  // True says only that the file was read to its end; a digest failure shows as zeros after Final.
  return true;
}

}  // namespace halyard
