// The server's file checksums: the free checksum functions under the server's XCRC size limit.
#include "halyard/server/ftp_server.h"

#include "halyard/common/file_digests.h"

namespace halyard {

// The `::halyard::` qualification is required: inside this member the plain name finds the method
// itself, which takes no limit argument.
bool CFTPServer::CalculateFileCRC32(const std::wstring& path, uint32_t& result, int64_t start, int64_t length) {
  return ::halyard::CalculateFileCRC32(path, result, start, length, GetXCRCLimit());
}

bool CFTPServer::CalculateFileMD5(const std::wstring& path, uint8_t (&result)[16], int64_t start, int64_t length) {
  return ::halyard::CalculateFileMD5(path, result, start, length, GetXCRCLimit());
}

bool CFTPServer::CalculateFileSHA1(const std::wstring& path, uint8_t (&result)[20], int64_t start, int64_t length) {
  return ::halyard::CalculateFileSHA1(path, result, start, length, GetXCRCLimit());
}

std::wstring CFTPServer::FormatHex(const uint8_t* bytes, size_t count) { return ::halyard::FormatHex(bytes, count); }

// Copies the limit under the config lock, which is released on return, so a long checksum never
// holds it. A changed limit applies from the next checksum call.
int64_t CFTPServer::GetXCRCLimit() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  return m_Config.xcrcLimitMiB;
}

}  // namespace halyard
