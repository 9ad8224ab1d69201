/*
 * Manages the cache files of listings in one private folder. Each creation first makes or checks
 * the folder, so callers need no set-up call, and the sweep finds the files again by their suffix
 * alone.
 */
#include "halyard/common/listing_cache.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keelson/runtime/core/id_manager.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

}  // namespace

std::wstring ListingCacheFolder() { return platform::sysinfo::BesideProgram(L"ListingCache"); }

bool EnsureListingCacheFolder() {
  std::string dir = text::ToUtf8(ListingCacheFolder());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // test.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Mode 0755 leaves 055 under the mask and is tightened to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

int CreateListingCacheFile(std::wstring& path) {
  if (!EnsureListingCacheFolder()) return -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring candidate =
        text::Format(L"%s/VIVIZ_%s.tqcache", ListingCacheFolder().c_str(), CIDManager::RandomString(12, 1).c_str());
    int fd = ::open(text::ToUtf8(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    // Only a name clash is worth another random name.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void DeleteTempCacheFiles() {
  std::string dir = text::ToUtf8(ListingCacheFolder());
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  // On success the stream owns the descriptor and closedir closes it.
  if (!d) {
    ::close(dfd);
    return;
  }
  const std::string suffix = ".tqcache";
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The length test also keeps the subtraction below from wrapping.
    if (name == "." || name == ".." || name.size() <= suffix.size()) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    ::unlinkat(dfd, name.c_str(), 0);  // failures are ignored
  }
  ::closedir(d);
}

}  // namespace halyard
