#pragma once
// The Blowfish block cipher (64-bit blocks, 16 rounds, keys of 1 to 56 bytes) over buffers, in
// ECB, CBC or CFB (64-bit feedback) mode. Blocks are read and written big-endian: bytes 0-3 form
// the left half, 4-7 the right half.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelson/runtime/core/exception.h"

class CBlowfishException : public CException {
 public:
  explicit CBlowfishException(std::wstring text) : m_text(std::move(text)) {}
  const std::wstring& GetErrorString() const { return m_text; }

 private:
  std::wstring m_text;
};

struct SBlock {
  uint32_t m_uil = 0;  // left half
  uint32_t m_uir = 0;  // right half
  SBlock() = default;
  SBlock(uint32_t l, uint32_t r) : m_uil(l), m_uir(r) {}
  SBlock& operator^=(const SBlock& b) {
    m_uil ^= b.m_uil;
    m_uir ^= b.m_uir;
    return *this;
  }
};

class CBlowFish {
 public:
  enum { ECB = 0, CBC = 1, CFB = 2 };

  static const uint32_t scm_auiInitP[18];
  static const uint32_t scm_auiInitS[4][256];

  // Throws "Incorrect key length" for an empty key; a key longer than 56 bytes counts through its
  // first 56 bytes.
  CBlowFish(const unsigned char* key, size_t keyLength, const SBlock& chain = SBlock(0, 0));

  // Sets the current chaining block back to the initial one.
  void ResetChain() { m_oChain = m_oChain0; }

  // Buffers whose length is a non-zero multiple of 8 ("Incorrect buffer length" otherwise, thrown
  // before anything changes). Each call starts from the current chaining block and leaves it as
  // it was. Input and output may be the same buffer.
  void Encrypt(unsigned char* buffer, size_t length, int mode = ECB);
  void Decrypt(unsigned char* buffer, size_t length, int mode = ECB);
  void Encrypt(const unsigned char* in, unsigned char* out, size_t length, int mode = ECB);
  void Decrypt(const unsigned char* in, unsigned char* out, size_t length, int mode = ECB);

 private:
  uint32_t F(uint32_t x) const;
  void Encrypt(SBlock& block) const;
  void Decrypt(SBlock& block) const;

  SBlock m_oChain0;
  SBlock m_oChain;
  uint32_t m_auiP[18];
  uint32_t m_auiS[4][256];
};
