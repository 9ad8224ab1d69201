/*
 * Computes CRC32, MD5 and SHA-1 digests over a byte range of a file and formats digest bytes as
 * hex. The free functions each pass a lambda to ReadRange, which checks the range, reads it block
 * by block and feeds the digest object, so file size does not drive memory use. The CFTPServer
 * members forward to them with the configured size limit.
 */
#include "halyard/server/file_digests.h"

#include <cstdio>
#include <memory>

#include "halyard/accounts/message_digest.h"
#include "halyard/host/crc32.h"
#include "halyard/server/ftp_server.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

// fseek and ftell carry offsets as long; with a 32-bit long the int64_t start would be cut by the
// cast below.
static_assert(sizeof(long) == 8, "file offsets are read and set as long");

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the range [start, start + length) of the file in blocks and hands each to `feed`. False
// when the file cannot be opened, the range is not inside it, it exceeds the limit or a read
// comes up short (the file shrank).
template <typename Feed>
bool ReadRange(const std::wstring& path, int64_t start, int64_t length, int64_t limitMiB, Feed&& feed) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(platform::text::ToUtf8(path).c_str(), "rb"));
  if (!f) return false;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  const int64_t size = std::ftell(f.get());
  // An empty file passes here with size 0 but fails the range check, since start 0 is greater than
  // size - 1.
  if (size < 0) return false;
  // Zero or less becomes the full file size, not the rest after start, so it fits only with start
  // 0: in a 100-byte file, start 10 gives length 100 against 90 left and fails.
  if (length <= 0) length = size;
  // The limit applies to the bytes to be read, not to the file size; zero or less means no limit.
  if (limitMiB > 0 && length > limitMiB * 1048576) return false;
  // Written so that no sum can overflow for any start and length.
  if (start < 0 || start > size - 1 || length > size - start) return false;
  if (std::fseek(f.get(), static_cast<long>(start), SEEK_SET) != 0) return false;
  // One buffer for the whole range.
  const size_t bufferSize = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kFileDigestBlockSize)));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  int64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(bufferSize)));
    const size_t got = std::fread(buffer.get(), 1, want, f.get());
    // A partial block is still fed and the loop asks for the remainder; only a read of nothing
    // ends in failure.
    if (got == 0) return false;
    feed(buffer.get(), got);
    done += static_cast<int64_t>(got);
  }
  return true;
}

}  // namespace

bool CalculateFileCRC32(const std::wstring& path, uint32_t& result, int64_t start, int64_t length,
                        int64_t limitMiB) {
  CCRC32 crc;
  if (!ReadRange(path, start, length, limitMiB,
                 [&](const uint8_t* b, size_t n) { crc.Update(b, static_cast<long>(n)); }))
    return false;
  // Written only after the whole range was read, so a failure leaves the caller's result
  // untouched.
  result = crc.Final();
  return true;
}

bool CalculateFileMD5(const std::wstring& path, uint8_t (&result)[16], int64_t start, int64_t length,
                      int64_t limitMiB) {
  CMD5 md5;
  md5.Init();
  if (!ReadRange(path, start, length, limitMiB,
                 [&](const uint8_t* b, size_t n) { md5.Update(b, static_cast<uint32_t>(n)); }))
    return false;
  md5.Final(result);
  return true;
}

bool CalculateFileSHA1(const std::wstring& path, uint8_t (&result)[20], int64_t start, int64_t length,
                       int64_t limitMiB) {
  CSHA1 sha;
  if (!ReadRange(path, start, length, limitMiB,
                 [&](const uint8_t* b, size_t n) { sha.Update(b, static_cast<uint32_t>(n)); }))
    return false;
  sha.Final();
  sha.GetHash(result);
  return true;
}

// Two uppercase digits per byte, high half first: 0x3F gives "3F".
std::wstring FormatHex(const uint8_t* bytes, size_t count) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring r;
  r.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    r += kHex[bytes[i] >> 4];
    r += kHex[bytes[i] & 15];
  }
  return r;
}

bool VolumeSupportsNamedStreams(const std::wstring& path) {
  return platform::fs::SupportsNamedStreams(platform::text::ToUtf8(path));
}

bool CFTPServer::CalculateFileCRC32(const std::wstring& path, uint32_t& result, int64_t start, int64_t length) {
  // The leading :: picks the free function; the plain name would find this member.
  return ::halyard::CalculateFileCRC32(path, result, start, length, GetXCRCLimit());
}

bool CFTPServer::CalculateFileMD5(const std::wstring& path, uint8_t (&result)[16], int64_t start, int64_t length) {
  return ::halyard::CalculateFileMD5(path, result, start, length, GetXCRCLimit());
}

bool CFTPServer::CalculateFileSHA1(const std::wstring& path, uint8_t (&result)[20], int64_t start, int64_t length) {
  return ::halyard::CalculateFileSHA1(path, result, start, length, GetXCRCLimit());
}

std::wstring CFTPServer::FormatHex(const uint8_t* bytes, size_t count) { return ::halyard::FormatHex(bytes, count); }

// The lock is dropped on return, before any file is read. Callers must not already hold
// m_ConfigLock, a non-recursive mutex.
int64_t CFTPServer::GetXCRCLimit() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  return m_Config.xcrcLimitMiB;
}

}  // namespace halyard
