/*
 * Keeps the live sessions, server log and bans in memory and guards them with locks.
 * CLiveServerData owns the session records and takes its table lock in each member that touches
 * its data, while a record's three lists have their own locks. Work on a record runs through
 * WithClient, so the order is table lock first, list lock second; reversing it could deadlock.
 * Lists leave as copies or joined text, never as references.
 */
#include "bowsprit/objects/live_server_data.h"

#include <algorithm>

namespace bowsprit {

namespace com = platform::com;

namespace {

// The cut of a bounded log: above kLogCutAbove lines the oldest kLogCut go.
void AppendBounded(std::vector<std::wstring>& log, const std::wstring& line) {
  // The caller must hold the lock that guards this log. The 201st line triggers a cut that leaves
  // 101, so the next one comes 100 lines later and not on each append.
  log.push_back(line);
  if (log.size() > CClientInfo::kLogCutAbove)
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(CClientInfo::kLogCut));
}

void CopyUnder(std::mutex& lock, const std::vector<std::wstring>& list, std::vector<std::wstring>& out) {
  std::lock_guard g(lock);
  // Adds to whatever the caller's list already holds; it is not cleared first.
  out.insert(out.end(), list.begin(), list.end());
}

std::wstring JoinLines(std::mutex& lock, const std::vector<std::wstring>& list) {
  std::lock_guard g(lock);
  std::wstring text;
  for (const auto& entry : list) {
    text += entry;
    text += L"\r\n";
  }
  return text;
}

}  // namespace

CClientInfo::CClientInfo(long nClientID, std::wstring strUsername, std::wstring strLocalIP, std::wstring strRemoteIP,
                         com::DATE date)
    : ClientID(nClientID),
      Username(std::move(strUsername)),
      LocalIP(std::move(strLocalIP)),
      RemoteIP(std::move(strRemoteIP)),
      LoginDate(date) {}

void CClientInfo::AddClientLog(const std::wstring& entry) {
  std::lock_guard g(m_logLock);
  AppendBounded(m_clientLog, entry);
}

void CClientInfo::AddDownloadHistory(const std::wstring& entry) {
  std::lock_guard g(m_downloadLock);
  m_downloadHistory.push_back(entry);
}

void CClientInfo::AddUploadHistory(const std::wstring& entry) {
  std::lock_guard g(m_uploadLock);
  m_uploadHistory.push_back(entry);
}

void CClientInfo::CopyClientLog(std::vector<std::wstring>& out) const { CopyUnder(m_logLock, m_clientLog, out); }

void CClientInfo::CopyDownloadHistory(std::vector<std::wstring>& out) const {
  CopyUnder(m_downloadLock, m_downloadHistory, out);
}

void CClientInfo::CopyUploadHistory(std::vector<std::wstring>& out) const {
  CopyUnder(m_uploadLock, m_uploadHistory, out);
}

std::wstring CClientInfo::GetDownloadHistoryText() const { return JoinLines(m_downloadLock, m_downloadHistory); }

std::wstring CClientInfo::GetUploadHistoryText() const { return JoinLines(m_uploadLock, m_uploadHistory); }

void CLiveServerData::AddClient(long nClientID, const std::wstring& strUsername, const std::wstring& strLocalIP,
                                const std::wstring& strRemoteIP, com::DATE LoginDate) {
  // The record is built before the lock is taken, which keeps the allocation from holding up other
  // threads.
  auto record = std::make_unique<CClientInfo>(nClientID, strUsername, strLocalIP, strRemoteIP, LoginDate);
  std::lock_guard lock(m_tableLock);
  // A record already under this number is destroyed here. The table lock ensures that no other
  // thread is inside WithClient with a pointer to it.
  m_clients[nClientID] = std::move(record);
}

void CLiveServerData::DelClient(long nClientID) {
  std::lock_guard lock(m_tableLock);
  m_clients.erase(nClientID);
}

std::vector<long> CLiveServerData::ClientIDs() const {
  std::lock_guard lock(m_tableLock);
  std::vector<long> ids;
  ids.reserve(m_clients.size());
  // The map is ordered by key, so the numbers come out ascending: clients added as 7, then 3, are
  // listed as 3, 7.
  for (const auto& [id, record] : m_clients) ids.push_back(record->ClientID);
  return ids;
}

void CLiveServerData::Reset() {
  std::lock_guard lock(m_tableLock);
  m_clients.clear();
  m_serverLog.clear();
}

void CLiveServerData::AddServerLog(const std::wstring& line) {
  std::lock_guard lock(m_tableLock);
  AppendBounded(m_serverLog, line);
}

std::vector<std::wstring> CLiveServerData::ServerLogs() const {
  std::lock_guard lock(m_tableLock);
  // The copy is made before the guard is released, so the caller can walk it while other threads
  // go on logging.
  return m_serverLog;
}

void CLiveServerData::AddIPBan(const std::wstring& address) {
  std::lock_guard lock(m_tableLock);
  // Indexing creates the list on first use, so the first ban needs no setup.
  auto& list = m_ipBans[kGlobalBanList];
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

void CLiveServerData::RemoveIPBan(const std::wstring& address) {
  std::lock_guard lock(m_tableLock);
  auto& list = m_ipBans[kGlobalBanList];
  auto it = std::find(list.begin(), list.end(), address);
  if (it != list.end()) list.erase(it);
}

std::vector<std::wstring> CLiveServerData::IPBanList() const {
  std::lock_guard lock(m_tableLock);
  // Indexing would insert a missing key and is not possible in a const method, so the list is
  // looked up; before its first use the answer is empty.
  auto it = m_ipBans.find(kGlobalBanList);
  return it == m_ipBans.end() ? std::vector<std::wstring>() : it->second;
}

CLiveServerData& GetLiveServerData() {
  // A local static is initialised once even if several threads make the first call together.
  static CLiveServerData data;
  return data;
}

}  // namespace bowsprit
