#pragma once
// zlib streams kept across many calls, one per direction and connection: each call takes one
// chunk, flushes it completely and appends the output to a CByteBuffer, so the peer can decode
// every chunk as soon as it arrives.
#include <cstdint>
#include <functional>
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
  // The same without holding the output: it is made in pieces of at most `capacity` bytes in
  // `piece`, each handed to `sink` before the next is made, so a small input that inflates to a
  // great deal needs no more memory than one piece. False as soon as the sink answers false;
  // throws CZLIBException on a zlib failure.
  using Sink = std::function<bool(const char* bytes, uint32_t length)>;
  bool Inflate(const void* input, uint32_t length, char* piece, uint32_t capacity, const Sink& sink);

  // Some input has been taken.
  bool HasInput() const { return m_input; }
  // The peer's stream has reached its end: nothing of it is missing.
  bool HasEnded() const { return m_ended; }

 private:
  void Initialize();

  z_stream m_stream{};
  int m_initialized = 0;
  bool m_input = false;
  bool m_ended = false;  // the peer's stream has ended
};
