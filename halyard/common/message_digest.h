#pragma once
// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) over OpenSSL's EVP interface. Bytes go in as pieces of
// any length; the raw digest comes out. Every object owns its whole working state, so objects on
// different threads never interfere; one object is used by one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace halyard {

class CMD5 {
 public:
  static constexpr size_t kDigestLength = 16;

  CMD5();
  ~CMD5();
  CMD5(const CMD5&) = delete;
  CMD5& operator=(const CMD5&) = delete;

  // Starts a new message (also after Final).
  void Init();
  // Adds bytes; ignored once finalised.
  void Update(const void* bytes, uint32_t length);
  // Pads, stores the digest and copies it to `out` (16 bytes) when given; a second Final does
  // nothing, `out` included.
  void Final(uint8_t* out = nullptr);
  bool IsFinal() const { return m_final; }
  // 32 lower-case hexadecimal digits once finalised; empty before.
  std::wstring GetHexDigest() const;
  // The 16 digest bytes once finalised; empty before.
  std::vector<uint8_t> GetRawDigest() const;

 private:
  EVP_MD_CTX* m_ctx = nullptr;
  uint8_t m_digest[kDigestLength] = {};
  bool m_final = false;
  bool m_ok = false;  // the context accepted its initialisation
};

class CSHA1 {
 public:
  static constexpr size_t kDigestLength = 20;
  enum : uint8_t { REPORT_HEX = 0, REPORT_DIGIT = 1 };

  CSHA1();
  virtual ~CSHA1();
  CSHA1(const CSHA1&) = delete;
  CSHA1& operator=(const CSHA1&) = delete;

  // Starts a new message.
  void Reset();
  // Adds bytes; ignored after Final until the next Reset.
  void Update(const void* bytes, uint32_t length);
  // Pads and stores the digest; the message state is dropped.
  void Final();
  // Copies the 20 digest bytes.
  void GetHash(uint8_t* out) const;
  // Type 0 appends "XX XX ..." (upper-case hex), type 1 "d d ..." (decimal) to `text`; any other
  // type replaces `text` with "Error: Unknown report type!".
  void ReportHash(std::string& text, uint8_t reportType = REPORT_HEX) const;
  // Feeds a whole file in pieces of 8000 bytes; false (object unchanged) when it cannot be opened,
  // false (and no digest until the next Reset) when a read fails. Final is left to the caller.
  bool HashFile(const std::string& path);

 private:
  EVP_MD_CTX* m_ctx = nullptr;
  uint8_t m_digest[kDigestLength] = {};
  bool m_open = false;  // a message is being taken
};

}  // namespace halyard
