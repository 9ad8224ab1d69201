#include "platform/ipc/shared_memory.h"

#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/config/config.h"
#include "platform/text/text.h"

namespace platform::ipc {

std::string SharedMemory::PosixName(const std::wstring& name) {
  std::string n = platform::text::ToUtf8(name);
  if (!n.empty() && n[0] == '/') n.erase(0, 1);
  if (const char* ns = Variable(Configuration().ipcNamespaceVariable)) n = std::string(ns) + "." + n;
  // A POSIX name holds no further slash.
  for (char& c : n)
    if (c == '/') c = '_';
  return "/" + n;
}

bool SharedMemory::Unlink(const std::wstring& name) { return shm_unlink(PosixName(name).c_str()) == 0; }

namespace {

// Whether the object under a POSIX name exists and its creator's lock is on it. The probe's own
// lock, when it gets one, goes with its descriptor.
bool HeldByCreator(const std::string& posix) {
  const int fd = shm_open(posix.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

bool SharedMemory::IsHeld(const std::wstring& name) { return HeldByCreator(PosixName(name)); }

bool SharedMemory::Create(const std::wstring& name, size_t size, unsigned mode) {
  Close();
  const std::string posix = PosixName(name);
  // A running program's object stays its own; only one left behind is replaced.
  if (HeldByCreator(posix)) return false;
  shm_unlink(posix.c_str());
  const int fd = shm_open(posix.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // Kept until the object is closed, with the descriptor.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  // The umask must not widen or narrow what the owner asked for.
  fchmod(fd, mode);
  void* view = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0)
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    shm_unlink(posix.c_str());
    return false;
  }
  m_fd = fd;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  }
  std::memset(view, 0, size);
  m_view = static_cast<uint8_t*>(view);
  m_size = size;
  m_owner = true;
  m_name = posix;
  return true;
}

bool SharedMemory::Open(const std::wstring& name, size_t size) {
  Close();
  const std::string posix = PosixName(name);
  const int fd = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  void* view = MAP_FAILED;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= size)
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return false;
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  m_view = static_cast<uint8_t*>(view);
  m_size = size;
  m_owner = false;
  m_name = posix;
  return true;
}

bool SharedMemory::IsCurrent() const {
  if (m_view == nullptr) return false;
  const int current = shm_open(m_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (current < 0) return false;
  struct stat named {};
  const bool same = fstat(current, &named) == 0 && named.st_dev == m_dev && named.st_ino == m_ino;
  close(current);
  return same;
}

void SharedMemory::Close() {
  if (m_view != nullptr) munmap(m_view, m_size);
  if (m_owner && !m_name.empty() && m_fd >= 0) {
    // Removes the name only while it still names this object.
    struct stat mine {
    }, named{};
    const int current = shm_open(m_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (current >= 0) {
      if (fstat(m_fd, &mine) == 0 && fstat(current, &named) == 0 && mine.st_ino == named.st_ino &&
          mine.st_dev == named.st_dev)
        shm_unlink(m_name.c_str());
      close(current);
    }
  }
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_view = nullptr;
  m_size = 0;
  m_owner = false;
  m_name.clear();
  m_dev = 0;
  m_ino = 0;
}

}  // namespace platform::ipc
