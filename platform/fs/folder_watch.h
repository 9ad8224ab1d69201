#pragma once
// Change notification for one folder (the stand-in for the folder change notifications): an
// inotify watch on the folder itself, subfolders not watched, read on a thread of its own that
// calls back once for each change it reports.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/threading/descriptor_thread.h"

namespace platform::fs {

// What a watch reports.
enum : uint32_t {
  kWatchNames = 1,      // an entry created, deleted or renamed (in or out of the folder)
  kWatchLastWrite = 2,  // a file written and closed, or its times set
};

class FolderWatch {
 public:
  // The name of the entry that changed; empty when the kernel lost changes (its queue
  // overflowed), so that anything may have changed.
  using Callback = std::function<void(const std::string& name)>;

  FolderWatch() = default;
  ~FolderWatch() { Stop(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder` (a UTF-8 path) for the changes of `filter`; false, with errno set, when the
  // folder cannot be watched or a watch runs already.
  bool Start(const std::string& folder, uint32_t filter, Callback callback);
  // Ends the thread, waiting for a callback that is running (not when called from it).
  void Stop();
  bool IsRunning() const { return m_reader.IsRunning(); }

 private:
  bool OnReady(short revents);
  Callback m_callback;
  platform::threading::DescriptorThread m_reader;
};

}  // namespace platform::fs
