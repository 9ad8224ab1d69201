#pragma once
// The live state that Halyard's statistics feed reports: the table of FTP sessions with their
// logs and histories, the server log and the IP bans. Nothing of it is stored; it lives as long
// as the process, and a new process starts empty.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace bowsprit {

// One live FTP session. The fields are guarded by the table lock; each of the three lists has a
// lock of its own as well, always taken after the table lock.
class CClientInfo {
 public:
  CClientInfo(long nClientID, std::wstring strUsername, std::wstring strLocalIP, std::wstring strRemoteIP,
              platform::com::DATE LoginDate);
  CClientInfo(const CClientInfo&) = delete;
  CClientInfo& operator=(const CClientInfo&) = delete;

  // Appends a line; once the log holds more than kLogCutAbove lines its oldest kLogCut go.
  void AddClientLog(const std::wstring& entry);
  void AddDownloadHistory(const std::wstring& entry);
  void AddUploadHistory(const std::wstring& entry);
  // Append the entries to the caller's array, oldest first.
  void CopyClientLog(std::vector<std::wstring>& out) const;
  void CopyDownloadHistory(std::vector<std::wstring>& out) const;
  void CopyUploadHistory(std::vector<std::wstring>& out) const;
  // Every entry followed by "\r\n", oldest first.
  std::wstring GetDownloadHistoryText() const;
  std::wstring GetUploadHistoryText() const;

  long ClientID;
  std::wstring Username;
  std::wstring LocalIP;
  std::wstring RemoteIP;
  std::wstring CurrentFolder;
  std::wstring Activity;
  platform::com::DATE LoginDate;
  long KBDownloaded = 0;
  long KBUploaded = 0;
  long FilesDownloaded = 0;
  long FilesUploaded = 0;
  long PeakDownloadSpeed = 0;
  long PeakUploadSpeed = 0;

  static constexpr std::size_t kLogCutAbove = 200;
  static constexpr std::size_t kLogCut = 100;

 private:
  mutable std::mutex m_logLock;
  mutable std::mutex m_downloadLock;
  mutable std::mutex m_uploadLock;
  std::vector<std::wstring> m_clientLog;
  std::vector<std::wstring> m_downloadHistory;
  std::vector<std::wstring> m_uploadHistory;
};

// The process's live state. Every member takes the table lock itself; WithClient runs a caller's
// work on one record under it.
class CLiveServerData {
 public:
  CLiveServerData() = default;
  CLiveServerData(const CLiveServerData&) = delete;
  CLiveServerData& operator=(const CLiveServerData&) = delete;

  // Stores a new record under nClientID, replacing one of the same number (and its lists).
  void AddClient(long nClientID, const std::wstring& strUsername, const std::wstring& strLocalIP,
                 const std::wstring& strRemoteIP, platform::com::DATE LoginDate);
  void DelClient(long nClientID);
  // Runs `work` with the record of nClientID, or with null when there is none, under the table
  // lock; answers what `work` answers.
  template <typename Work>
  auto WithClient(long nClientID, Work&& work) {
    std::lock_guard lock(m_tableLock);
    auto it = m_clients.find(nClientID);
    return work(it == m_clients.end() ? static_cast<CClientInfo*>(nullptr) : it->second.get());
  }
  // Every client number, in the table's order.
  std::vector<long> ClientIDs() const;
  // Empties the client table and the server log; the bans stay.
  void Reset();

  // The server log: the same limit as a client log.
  void AddServerLog(const std::wstring& line);
  std::vector<std::wstring> ServerLogs() const;

  // The ban list of "global": insertion order, no two equal texts (compared exactly).
  void AddIPBan(const std::wstring& address);
  void RemoveIPBan(const std::wstring& address);
  std::vector<std::wstring> IPBanList() const;

 private:
  // Re-entrant, as a critical section is: an event sink served while a member runs may call in.
  mutable std::recursive_mutex m_tableLock;
  std::map<long, std::unique_ptr<CClientInfo>> m_clients;
  std::vector<std::wstring> m_serverLog;
  std::map<std::wstring, std::vector<std::wstring>> m_ipBans;
};

// The process's one CLiveServerData, made on first use.
CLiveServerData& GetLiveServerData();

// The key of the only ban list there is.
inline constexpr const wchar_t* kGlobalBanList = L"global";

}  // namespace bowsprit
