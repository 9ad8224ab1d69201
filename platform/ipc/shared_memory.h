#pragma once
// Named shared memory between programs (the stand-in for named file mappings): a POSIX
// shared-memory object under "/<name>", mapped read-write. The creator's object is readable and
// writable by its owner and group only (0660), never by everyone. The creator holds a lock on its
// object for as long as it keeps it (the kernel drops the lock when the process ends, however it
// ends), so that another program can tell a live creator's object from one left behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform::ipc {

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object anew, sized and zero-filled, and maps it. An object of that name left
  // behind by a creator that ended is removed first; one whose creator still holds it is never
  // touched: then false, as on any other failure.
  bool Create(const std::wstring& name, size_t size, unsigned mode = 0660);
  // True when an object of that name exists and its creator still holds it.
  static bool IsHeld(const std::wstring& name);
  // Maps an existing object (a reader); false when it does not exist or is smaller than size.
  bool Open(const std::wstring& name, size_t size);
  // Unmaps the view; the creator also removes the name, unless the name has been given to
  // another object since (readers keep their views).
  void Close();

  // True while the name still names the object this view maps: false once the name was removed
  // or given to a new object (its creator restarted), when a reader must open it again.
  bool IsCurrent() const;

  uint8_t* Data() const { return m_view; }
  size_t Size() const { return m_size; }
  bool IsOpen() const { return m_view != nullptr; }

  // The POSIX name of a system name: "/" + the name in UTF-8 (a leading "/" is not doubled).
  // When the configured namespace variable is set, its text and a "." stand before
  // the name, so that several installations (or test runs) on one machine keep apart.
  static std::string PosixName(const std::wstring& name);
  // Removes a name; false when there was none.
  static bool Unlink(const std::wstring& name);

 private:
  uint8_t* m_view = nullptr;
  size_t m_size = 0;
  bool m_owner = false;
  int m_fd = -1;  // kept by the creator, to recognise its object at removal
  // The object the view maps.
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::string m_name;
};

}  // namespace platform::ipc
