// The server settings the folder tree reads: from an installed source, else from the running
// server object, else the defaults.
#include <atomic>
#include <mutex>

#include "halyard/vfs/folder_data.h"

namespace halyard {

namespace {

std::mutex g_settingsLock;
std::function<CFolderSettings()> g_settingsSource;
std::atomic<bool (*)(CFolderSettings&)> g_serverSource{nullptr};

}  // namespace

void SetFolderSettingsSource(std::function<CFolderSettings()> source) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settingsSource = std::move(source);
}

void SetServerFolderSettingsSource(bool (*source)(CFolderSettings& out)) { g_serverSource.store(source); }

CFolderSettings GetFolderSettings() {
  std::function<CFolderSettings()> source;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    source = g_settingsSource;
  }
  if (source) return source();
  CFolderSettings s;
  if (bool (*server)(CFolderSettings&) = g_serverSource.load()) server(s);
  return s;
}

}  // namespace halyard
