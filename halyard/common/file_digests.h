#pragma once
// Checksums of a byte range of a file, for the XCRC, XMD5 and XSHA1 commands and for scripts:
// CRC-32, MD5 and SHA-1, read in blocks of 256 KiB. A size limit (config.xml SYSTEM/XCRCLIMIT, in
// MiB; 0 or less: none) keeps one command from reading huge files.
#include <cstddef>
#include <cstdint>
#include <string>

namespace halyard {

inline constexpr size_t kFileDigestBlockSize = 0x40000;

// A length of 0 or less means the file size (not the size minus the start). The range must lie
// inside the file, so an empty file always fails. False leaves `result` untouched.
bool CalculateFileCRC32(const std::wstring& path, uint32_t& result, int64_t start, int64_t length, int64_t limitMiB);
bool CalculateFileMD5(const std::wstring& path, uint8_t (&result)[16], int64_t start, int64_t length, int64_t limitMiB);
bool CalculateFileSHA1(const std::wstring& path, uint8_t (&result)[20], int64_t start, int64_t length,
                       int64_t limitMiB);
// The same for a file already open (read from its descriptor, which stays the caller's).
bool CalculateFileCRC32(int fd, uint32_t& result, int64_t start, int64_t length, int64_t limitMiB);
bool CalculateFileMD5(int fd, uint8_t (&result)[16], int64_t start, int64_t length, int64_t limitMiB);
bool CalculateFileSHA1(int fd, uint8_t (&result)[20], int64_t start, int64_t length, int64_t limitMiB);

// Two upper-case hexadecimal digits per byte, no separators ("0AFF").
std::wstring FormatHex(const uint8_t* bytes, size_t count);

// Whether the file system of the path keeps named streams (user extended attributes), where the
// owner records of files live.
bool VolumeSupportsNamedStreams(const std::wstring& path);

}  // namespace halyard
