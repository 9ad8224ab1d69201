// The server settings the folder tree reads: from an installed source, else from the running
// server object, else the defaults.
#include <mutex>

#include "halyard/server/ftp_server.h"
#include "halyard/vfs/folder_data.h"

namespace halyard {

namespace {

std::mutex g_settingsLock;
std::function<CFolderSettings()> g_settingsSource;

}  // namespace

void SetFolderSettingsSource(std::function<CFolderSettings()> source) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settingsSource = std::move(source);
}

CFolderSettings GetFolderSettings() {
  std::function<CFolderSettings()> source;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    source = g_settingsSource;
  }
  if (source) return source();
  CFolderSettings s;
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
    s.deleteToRecycleBin = server->DELETE_TO_RECYCLEBIN;
    s.showFileOwnership = server->SHOW_FILE_OWNERSHIP;
    s.useLocalTimeFileListing = server->USE_LOCALTIME_FILELISTING != 0;
    s.xcrcLimitMiB = server->Config().xcrcLimitMiB;
    if (!server->Config().sharedGroup.empty()) s.defaultSharedFolderName = server->Config().sharedGroup;
  }
  return s;
}

}  // namespace halyard
