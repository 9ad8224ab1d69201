// Checksums of a byte range of a file in a folder: the own directory's copy, else the first
// merge folder's.
#include <fcntl.h>

#include "halyard/common/file_digests.h"
#include "halyard/vfs/folder_data.h"
#include "platform/fs/file_info.h"
#include "platform/fs/open_beneath.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

// The file to checksum, open: the own-directory copy when it exists, else the copy in the first
// merge folder; none when there is neither, or the path leaves the account's folders. The bytes
// are read from the descriptor checked here. Only regular files are read: a FIFO would block the
// reader, a directory has no bytes.
platform::fs::UniqueFd DigestFile(const CFolderData& f, const std::wstring& name) {
  const auto folders = f.GetMappedFolders();
  auto open = [&](const std::wstring& p) {
    platform::fs::UniqueFd fd(folders->Open(platform::text::ToUtf8(p), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (fd.Valid() && !platform::fs::IsRegularDescriptor(fd.Get())) fd.Reset();
    return fd;
  };
  const std::wstring own = CFolderData::CombinePath(f.GetName(), name);
  if (CheckPathAttributes(own, FILE_ATTRIBUTE_NORMAL)) return open(own);
  if (f.MergeFolders().empty()) return {};
  return open(CFolderData::CombinePath(f.MergeFolders().begin()->first, name));
}

}  // namespace

bool CFolderData::GetFileCRC(std::wstring name, uint32_t& crc, int64_t start, int64_t length) const {
  const platform::fs::UniqueFd fd = DigestFile(*this, name);
  return fd.Valid() && CalculateFileCRC32(fd.Get(), crc, start, length, GetFolderSettings().xcrcLimitMiB);
}

bool CFolderData::GetFileMD5(std::wstring name, uint8_t (&digest)[16], int64_t start, int64_t length) const {
  const platform::fs::UniqueFd fd = DigestFile(*this, name);
  return fd.Valid() && CalculateFileMD5(fd.Get(), digest, start, length, GetFolderSettings().xcrcLimitMiB);
}

bool CFolderData::GetFileSHA1(std::wstring name, uint8_t (&digest)[20], int64_t start, int64_t length) const {
  const platform::fs::UniqueFd fd = DigestFile(*this, name);
  return fd.Valid() && CalculateFileSHA1(fd.Get(), digest, start, length, GetFolderSettings().xcrcLimitMiB);
}

}  // namespace halyard
