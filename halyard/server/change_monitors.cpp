// The change monitors of the server: config.xml in the program folder, the InfoPacks folder
// and the machine's addresses, each handled on a thread of its own after a pause that lets a
// burst of changes settle.
#include "halyard/server/change_monitors.h"

#include <filesystem>
#include <system_error>

#include "halyard/common/host_log.h"
#include "halyard/common/stop_event.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/fs/file_info.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

constexpr uint32_t kSettleMs = 2000;

}  // namespace

bool CChangeThread::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_running) {
    m_again = true;
    return false;
  }
  // A thread that has stopped running takes the lock no more: joined under it.
  if (m_thread.joinable()) m_thread.join();
  m_running = true;
  m_again = false;
  m_thread = std::thread([this, body = std::move(body)] {
    for (;;) {
      body();
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_again) {
        m_running = false;
        return;
      }
      m_again = false;
    }
  });
  return true;
}

void CChangeThread::Settled() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_again = false;
}

void CChangeThread::Join() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) running = std::move(m_thread);
  }
  // Joined outside the lock, which the thread takes at the end of each handling.
  if (running.joinable()) running.join();
}

CConfigFileStamp CConfigFileStamp::Of(const std::wstring& path) {
  CConfigFileStamp stamp;
  platform::fs::FileAttributeData data;
  if (!platform::fs::QueryAttributes(text::ToUtf8(path), data)) return stamp;
  stamp.exists = true;
  stamp.lastWriteTime = data.lastWriteTime;
  return stamp;
}

void CFTPServer::InstallChangeMonitors() {
  m_strConfigFile = platform::sysinfo::BesideProgram(L"config.xml");
  m_ConfigFileStamp = CConfigFileStamp::Of(m_strConfigFile);
  // The folder that holds config.xml: editors that save by replacing the file are seen there as
  // a rename onto its name.
  const std::wstring configFolder = m_strProgramFolder;
  if (!m_ConfigWatch.Start(text::ToUtf8(configFolder), platform::fs::kWatchNames | platform::fs::kWatchLastWrite,
                           [this](const std::string& name) { ScriptsFolderChangeCB(name); }))
    HostTrace(text::Format(L"The change monitor of %s could not be installed ", configFolder.c_str()));
  if (!m_InfoPacksWatch.Start(text::ToUtf8(m_strInfoPacksFolder),
                              platform::fs::kWatchNames | platform::fs::kWatchLastWrite,
                              [this](const std::string&) { InfoPackFolderChangeCB(); }))
    HostTrace(text::Format(L"The change monitor of %s could not be installed ", m_strInfoPacksFolder.c_str()));
}

void CFTPServer::RemoveChangeMonitors() {
  m_MonitorStop.Set();
  m_ConfigWatch.Stop();
  m_InfoPacksWatch.Stop();
  m_AddressWatch.Stop();
  m_ConfigChangeThread.Join();
  m_InfoPacksChangeThread.Join();
  m_AddressChangeThread.Join();
}

bool CFTPServer::SettleAfterChange() {
  platform::threading::Event* stop = GetStopEvent();
  if (stop != nullptr) return platform::threading::Event::WaitAny({&m_MonitorStop, stop}, kSettleMs) < 0;
  return !m_MonitorStop.Wait(kSettleMs);
}

void CFTPServer::ScriptsFolderChangeCB(const std::string& name) {
  RunGuarded(CatchSite{L"CFTPServer::ScriptsFolderChangeCB", L"94F39FF5-33D3", nullptr, kCatchStopSilencesEvent}, [&] {
    // The InfoPacks folder lies in this folder. Its watch ends when the folder is removed; once a
    // folder of that name stands there again it is watched anew, and what it holds now is read.
    const std::string packs = text::ToUtf8(m_strInfoPacksFolder);
    std::error_code ec;
    if ((name.empty() || name == packs.substr(packs.find_last_of('/') + 1)) &&
        std::filesystem::is_directory(packs, ec)) {
      m_InfoPacksWatch.Stop();
      if (m_InfoPacksWatch.Start(packs, platform::fs::kWatchNames | platform::fs::kWatchLastWrite,
                                 [this](const std::string&) { InfoPackFolderChangeCB(); }))
        InfoPackFolderChangeCB();
    }
    // Other files of the folder change all the time (the database among them); an empty name
    // means changes were lost, so config.xml may be one of them.
    if (!name.empty() && name != "config.xml") return;
    // A file gone (the first half of a replacing save) is no change of its own: the file that
    // takes its place is.
    const CConfigFileStamp stamp = CConfigFileStamp::Of(m_strConfigFile);
    if (!stamp.exists || stamp == m_ConfigFileStamp) return;
    m_ConfigFileStamp = stamp;
    m_ConfigChangeThread.Start([this] { ConfigFileChangeThreadProc(); });
  });
}

void CFTPServer::InfoPackFolderChangeCB() {
  RunGuarded(CatchSite{L"CFTPServer::InfoPackFolderChangeCB", L"1583BC78-9261", nullptr, kCatchStopSilencesEvent},
             [&] { m_InfoPacksChangeThread.Start([this] { InfoPacksChangeThreadProc(); }); });
}

void CFTPServer::HandleChange(const CatchSite& site, CChangeThread& thread, std::mutex& busyLock,
                              const wchar_t* message, const std::function<void()>& reload) {
  RunGuarded(site, [&] {
    std::unique_lock<std::mutex> busy(busyLock, std::try_to_lock);
    if (!busy.owns_lock() || !SettleAfterChange()) return;
    thread.Settled();
    SendServerMessage(3, L"", 0, message);
    reload();
  });
}

void CFTPServer::ConfigFileChangeThreadProc() {
  HandleChange(CatchSite{L"CFTPServer::ConfigFileChangeThreadProc", L"94F39FF5-33D3", nullptr, kCatchStopSilencesEvent},
               m_ConfigChangeThread, m_ConfigChangeLock, L"Config File change detected. Reloaded.",
               [this] { ReloadConfigFile(); });
}

void CFTPServer::InfoPacksChangeThreadProc() {
  HandleChange(CatchSite{L"CFTPServer::InfoPacksChangeThreadProc", L"1583BC78-9261", nullptr, kCatchStopSilencesEvent},
               m_InfoPacksChangeThread, m_InfoPacksChangeLock, L"InfoPacks folder change detected. Infopacks Reloaded.",
               [this] { LoadInfoPacks(true); });
}

void CFTPServer::ReloadConfigFile() {
  // Read into copies outside the settings lock: the reader announces a changed connection
  // string and applies the log settings as it goes, and those must not run under the lock.
  CConfigSettings settings;
  CMessageMap messages;
  {
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    settings = m_Config;
    messages = m_Messages;
  }
  CHelper::ParseConfigFile(m_strProgramFolder + L"config.xml", settings, messages);
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  m_Config = std::move(settings);
  m_Messages = std::move(messages);
  ApplyNetworkShares();
}

}  // namespace halyard
