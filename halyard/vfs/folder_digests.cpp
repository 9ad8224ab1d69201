// Checksums of a byte range of a file in a folder: the own directory's copy, else the first
// merge folder's.
#include "halyard/server/file_digests.h"
#include "halyard/vfs/folder_data.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

// The file to checksum: the own-directory path when it exists, else the path in the first merge
// folder (not tested); empty when there is neither, or the path leaves the account's folders.
std::wstring DigestPath(const CFolderData& f, const std::wstring& name) {
  std::wstring p = CFolderData::CombinePath(f.GetName(), name);
  if (!CheckPathAttributes(p, FILE_ATTRIBUTE_NORMAL)) {
    if (f.MergeFolders().empty()) return {};
    p = CFolderData::CombinePath(f.MergeFolders().begin()->first, name);
  }
  // Only regular files are read: a FIFO would block the reader, a directory has no bytes.
  return f.IsInsideMappedFolders(p) && platform::fs::IsRegularFile(platform::text::ToUtf8(p)) ? p : std::wstring();
}

}  // namespace

bool CFolderData::GetFileCRC(std::wstring name, uint32_t& crc, int64_t start, int64_t length) const {
  const std::wstring p = DigestPath(*this, name);
  return !p.empty() && CalculateFileCRC32(p, crc, start, length, GetFolderSettings().xcrcLimitMiB);
}

bool CFolderData::GetFileMD5(std::wstring name, uint8_t (&digest)[16], int64_t start, int64_t length) const {
  const std::wstring p = DigestPath(*this, name);
  return !p.empty() && CalculateFileMD5(p, digest, start, length, GetFolderSettings().xcrcLimitMiB);
}

bool CFolderData::GetFileSHA1(std::wstring name, uint8_t (&digest)[20], int64_t start, int64_t length) const {
  const std::wstring p = DigestPath(*this, name);
  return !p.empty() && CalculateFileSHA1(p, digest, start, length, GetFolderSettings().xcrcLimitMiB);
}

}  // namespace halyard
