#pragma once
// zlib streams kept across many calls, one per direction and connection: each call takes one
// chunk, flushes it completely and appends the output to a CByteBuffer, so the peer can decode
// every chunk as soon as it arrives.
#include <cstdint>
#include <string>
#include <zlib.h>

#include "keelson/runtime/core/byte_buffer.h"
#include "keelson/runtime/core/exception.h"

// A zlib failure, with zlib's result code.
class CZLIBException : public CException {
 public:
  explicit CZLIBException(int code) : m_code(code) {}
  int GetErrorNum() const { return m_code; }

 private:
  int m_code;
};

class CDeflateContext {
 public:
  // Level -1 is zlib's default.
  explicit CDeflateContext(int level = -1);
  virtual ~CDeflateContext();
  CDeflateContext(const CDeflateContext&) = delete;
  CDeflateContext& operator=(const CDeflateContext&) = delete;

  // Counts only before the first Deflate call.
  void SetCompressionLevel(int level) { m_level = level; }
  // Appends the compressed form of the input to `out`; throws CZLIBException on a zlib failure
  // (`out` keeps what was appended before). The system passes Z_SYNC_FLUSH.
  int Deflate(CByteBuffer& out, const void* input, uint32_t length, int flush);

  // Compresses the first 128 KiB of a file (all of it when smaller) and answers the compressed
  // size divided by the sample size; false when the file cannot be read or is empty.
  static bool GuessCompressionRatio(const std::wstring& path, float& ratio);

 private:
  z_stream m_stream{};
  int m_initialized = 0;
  int m_level;
};

class CInflateContext {
 public:
  CInflateContext() = default;
  virtual ~CInflateContext();
  CInflateContext(const CInflateContext&) = delete;
  CInflateContext& operator=(const CInflateContext&) = delete;

  // Appends the decompressed form of the input (zlib or gzip framed, found out from the first
  // bytes); throws CZLIBException on a zlib failure.
  int Inflate(CByteBuffer& out, const void* input, uint32_t length);

 private:
  z_stream m_stream{};
  int m_initialized = 0;
  bool m_ended = false;  // the peer's stream has ended
};
