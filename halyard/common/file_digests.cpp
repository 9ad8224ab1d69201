/*
 * Streams a byte range of a file through a CRC-32, MD5 or SHA-1 object. ReadRangeOf checks the
 * range and reads it block by block, handing each block to a lambda that updates the digest. The
 * path overloads go through ReadRange, which opens the file and closes it again, while the
 * descriptor overloads leave closing to the caller. A result is written only after the whole range
 * has been read.
 */
#include "halyard/common/file_digests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "halyard/common/message_digest.h"
#include "halyard/common/crc32.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

// Closes the descriptor on each way out of ReadRange, also when the allocation of the buffer
// throws.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads the range [start, start + length) of the file in blocks and hands each to `feed`. False
// when the file cannot be opened, is not a regular file (a FIFO would block the reader, a
// directory has no bytes), the range is not inside it, it exceeds the limit or a read comes up
// short (the file shrank).
template <typename Feed>
bool ReadRangeOf(int fd, int64_t start, int64_t length, int64_t limitMiB, Feed&& feed) {
  struct stat st {};
  // The checks look at the open descriptor and not at a path, so the file examined is the file
  // that is read.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t size = static_cast<int64_t>(st.st_size);
  // Must precede the limit check, so that a whole-file request is measured by its real size. With
  // a start above 0 such a request fails: for size 100 and start 10, the length 100 exceeds the
  // remaining 90.
  if (length <= 0) length = size;
  // A length exactly at the limit passes: with 1 MiB, 1048576 bytes are read and 1048577 are
  // refused.
  if (limitMiB > 0 && length > limitMiB * 1048576) return false;
  // Written so that no sum can overflow for any start and length.
  if (start < 0 || start > size - 1 || length > size - start) return false;
  // One buffer for the whole range.
  const size_t bufferSize = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kFileDigestBlockSize)));
  // The length is at least 1 here, because an empty file has already failed the range check, so
  // the buffer is never empty.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  int64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(bufferSize)));
    // pread takes its own offset and leaves the file position of the descriptor unmoved, which
    // matters for a caller who goes on using it.
    const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(start + done));
    // An interrupted read has moved nothing, and done is unchanged, so the same block is asked for
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    feed(buffer.get(), static_cast<size_t>(got));
    // A read may return less than was asked for; the next round continues from there.
    done += got;
  }
  return true;
}

template <typename Feed>
bool ReadRange(const std::wstring& path, int64_t start, int64_t length, int64_t limitMiB, Feed&& feed) {
  const int fd = platform::fs::OpenFileForReading(platform::text::ToUtf8(path));
  // Returning before the closer exists keeps close from being called with a negative descriptor.
  if (fd < 0) return false;
  FdCloser closer{fd};
  return ReadRangeOf(fd, start, length, limitMiB, feed);
}

}  // namespace

bool CalculateFileCRC32(int fd, uint32_t& result, int64_t start, int64_t length, int64_t limitMiB) {
  CCRC32 crc;
  // A block holds at most 256 KiB, so narrowing its size for Update loses nothing.
  if (!ReadRangeOf(fd, start, length, limitMiB,
                   [&](const uint8_t* b, size_t n) { crc.Update(b, static_cast<long>(n)); }))
    return false;
  result = crc.Final();
  return true;
}

bool CalculateFileMD5(int fd, uint8_t (&result)[16], int64_t start, int64_t length, int64_t limitMiB) {
  CMD5 md5;
  // Init has to run before the first Update, whereas the CSHA1 object below is used without such a
  // call.
  md5.Init();
  if (!ReadRangeOf(fd, start, length, limitMiB,
                   [&](const uint8_t* b, size_t n) { md5.Update(b, static_cast<uint32_t>(n)); }))
    return false;
  md5.Final(result);
  return true;
}

bool CalculateFileSHA1(int fd, uint8_t (&result)[20], int64_t start, int64_t length, int64_t limitMiB) {
  CSHA1 sha;
  if (!ReadRangeOf(fd, start, length, limitMiB,
                   [&](const uint8_t* b, size_t n) { sha.Update(b, static_cast<uint32_t>(n)); }))
    return false;
  // SHA-1 finishes in two steps: Final completes the hash and GetHash then copies it out.
  sha.Final();
  sha.GetHash(result);
  return true;
}

bool CalculateFileCRC32(const std::wstring& path, uint32_t& result, int64_t start, int64_t length, int64_t limitMiB) {
  CCRC32 crc;
  if (!ReadRange(path, start, length, limitMiB,
                 [&](const uint8_t* b, size_t n) { crc.Update(b, static_cast<long>(n)); }))
    return false;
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

std::wstring FormatHex(const uint8_t* bytes, size_t count) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring r;
  r.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // The high half of the byte comes first: 175 gives 10 and 15, written "AF".
    r += kHex[bytes[i] >> 4];
    r += kHex[bytes[i] & 15];
  }
  return r;
}

bool VolumeSupportsNamedStreams(const std::wstring& path) {
  return platform::fs::SupportsNamedStreams(platform::text::ToUtf8(path));
}

}  // namespace halyard
