/*
 * Holds the state of one FTP user: the root and current folder, the folder cache, the logon token,
 * disk usage, transfer limits and statistics. The folder pointers are raw and point into
 * m_rootFolderData, so they are read and changed under m_folderCacheLock and taken anew whenever
 * the account data is replaced. The limits have a lock of their own. CalculateDiskUsage stores the
 * figure that IsDiskQuotaExceeded later compares.
 */
#include "halyard/accounts/ftp_user.h"

#include <filesystem>
#include <system_error>

#include "halyard/accounts/account_queries.h"
#include "halyard/common/diagnostics.h"
#include "halyard/common/impersonate_user.h"
#include "halyard/vfs/folder_data.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

namespace halyard {

using platform::com::ComError;
using platform::com::Variant;
using namespace account_queries;

namespace {

// A cache entry for the root folder: the account data owns it, the cache only points at it.
std::shared_ptr<CFolderData> Unowned(CFolderData* folder) {
  // Sharing ownership with an empty pointer gives an entry that has no owner count and never
  // deletes, so clearing the cache cannot free the root under the account data.
  return std::shared_ptr<CFolderData>(std::shared_ptr<void>(), folder);
}

}  // namespace

CFTPUser::CFTPUser() : m_folderCacheLock(L"CFTPUser::463532B6-01BE") {
  m_pRootFolder = m_rootFolderData.get();
  m_pCurrentFolder = m_pRootFolder;
}

// The default constructor runs first, so the assignment finds a working lock and valid members.
CFTPUser::CFTPUser(const CFTPUser& other) : CFTPUser() { *this = other; }

// Pointers and cache are dropped before the base assignment, since they refer to the old folder
// data, and taken again from the new data afterwards. The copy starts in its root folder, not in
// the source's current one.
CFTPUser& CFTPUser::operator=(const CFTPUser& other) {
  if (this == &other) return *this;
  CLockResource lock(m_folderCacheLock);
  ClearFolderCache();
  m_logonToken = {};
  m_pRootFolder = nullptr;
  m_pCurrentFolder = nullptr;
  CFTPUserData::operator=(other);
  // The copy's own identity: the token is a value, so destroying the source leaves it intact.
  m_logonToken = other.m_logonToken;
  m_pRootFolder = m_rootFolderData.get();
  m_pCurrentFolder = m_pRootFolder;
  m_folderCache[m_pRootFolder->GetAlias()] = Unowned(m_pRootFolder);
  return *this;
}

CFTPUser::~CFTPUser() {
  m_logonToken = {};
  CLockResource lock(m_folderCacheLock);
  ClearFolderCache();
}

// Takes no lock itself; the callers hold m_folderCacheLock.
void CFTPUser::ClearFolderCache() { m_folderCache.clear(); }

// Leaves both folder pointers null. Until ResetCurrentFolder or an assignment sets them again, the
// current folder reads as empty text and GetSubfolderPermission answers false.
void CFTPUser::Reset() {
  m_bOldClient = false;
  CLockResource lock(m_folderCacheLock);
  m_pRootFolder = nullptr;
  m_pCurrentFolder = nullptr;
  ClearFolderCache();
}

void CFTPUser::ResetCurrentFolder() {
  CLockResource lock(m_folderCacheLock);
  m_pRootFolder = m_rootFolderData.get();
  m_pCurrentFolder = m_pRootFolder;
}

// Only the digits after the last dot count: "SmartFTP 2.5.980" gives 980 and marks an old client,
// while 981 does not. No digits there count as 0, hence old. Other names return early and leave
// the flag as it was.
void CFTPUser::SetClientName(const std::wstring& name) {
  m_clientName = name;
  if (name.empty() || name.rfind(L"SmartFTP", 0) != 0) return;
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0 || dot + 1 >= name.size()) return;
  long long version = 0;
  for (size_t i = dot + 1; i < name.size() && name[i] >= L'0' && name[i] <= L'9'; ++i) {
    version = version * 10 + (name[i] - L'0');
    if (version > 1000000) break;  // far above the threshold; stop before overflow
  }
  m_bOldClient = version < 981;
}

// Dates are counted in days, so the subtracted term is half a second: an expiry at 12:00:00 takes
// effect from 11:59:59.5, and rounding in the fraction cannot delay it.
bool CFTPUser::IsAccountExpired() const {
  if (!USE_EXPIRE_DATE) return false;
  // Compared at whole seconds: the current second of the expiry counts as expired.
  return platform::com::NowLocal() >= EXPIRE_DATE.date - 0.5 / 86400.0;
}

std::wstring CFTPUser::GetCurrentFolder() const {
  CLockResource lock(m_folderCacheLock);
  // The alias is copied out under the lock, so the caller's text stays valid if the folder changes
  // afterwards.
  return m_pCurrentFolder ? m_pCurrentFolder->GetAlias() : std::wstring();
}

std::wstring CFTPUser::GetCurrentPhysicalFolder() const {
  CLockResource lock(m_folderCacheLock);
  return m_pCurrentFolder ? m_pCurrentFolder->GetName() : std::wstring();
}

bool CFTPUser::GetSubfolderPermission(int32_t bit, const std::wstring& physicalPath, bool& granted) {
  CLockResource lock(m_folderCacheLock);
  if (!m_pRootFolder) return false;
  return m_pRootFolder->GetSubfolderPermission(static_cast<uint32_t>(bit), physicalPath, granted);
}

// ---- disk quota and limits ----

int64_t CFTPUser::GetFolderSize(const std::wstring& physicalPath) {
  // The walk runs with the logged-on user's rights when there is a token. If those cannot be
  // assumed the size is 0, rather than one measured with the server's own rights.
  CImpersonateUser impersonate(GetLogonToken(), GetLogonToken() != nullptr);
  if (!impersonate.Succeeded()) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  // Symbolic links are not followed: a link cannot make the walk leave the folder or loop.
  fs::recursive_directory_iterator it(platform::text::ToUtf8(physicalPath),
                                      fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Errors on a single file go to a separate code, so that file is left out and the walk goes
    // on; an error in ec ends the walk with the total so far.
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) {
      const auto size = it->file_size(fec);
      if (!fec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

// The bytes of all folders are added before dividing, so remainders are not lost one by one: two
// folders of 1536 bytes make 3 KB, not 2. The lock is held for the whole walk, so other folder
// calls wait on a large tree.
void CFTPUser::CalculateDiskUsage() {
  if (!ENABLE_QUOTA && !m_hasDiskQuota) return;
  CLockResource lock(m_folderCacheLock);
  CFolderData& root = *m_rootFolderData;
  int64_t bytes = 0;
  for (const auto& [alias, folder] : root.VirtualFolders()) bytes += GetFolderSize(folder->GetName());
  bytes += GetFolderSize(root.GetName());
  m_diskUsageKB = bytes / 1024;
}

// The first limit of TYPE 0 decides, and reaching it already counts as exceeded: 900 KB used plus
// 124 KB against a limit of 1024 gives true. Without such a limit there is no quota.
bool CFTPUser::IsDiskQuotaExceeded(int64_t kb) const {
  CLockResource lock(m_limitsLock);
  for (const CTransferLimit& limit : m_limits)
    if (limit.TYPE == 0) return m_diskUsageKB + kb >= limit.LIMIT;
  return false;
}

// The caller's list is replaced by copies, which can be used after the lock is released.
void CFTPUser::GetDownloadLimits(CTransferLimitList& out) const {
  CLockResource lock(m_limitsLock);
  out.clear();
  for (const CTransferLimit& l : m_limits)
    if (l.DIRECTION == 0) out.push_back(l);
}

void CFTPUser::GetUploadLimits(CTransferLimitList& out) const {
  CLockResource lock(m_limitsLock);
  out.clear();
  for (const CTransferLimit& l : m_limits)
    if (l.DIRECTION == 1) out.push_back(l);
}

// Selects by TYPE alone, so limits of either direction are included.
void CFTPUser::GetVolumeLimits(CTransferLimitList& out) const {
  CLockResource lock(m_limitsLock);
  out.clear();
  for (const CTransferLimit& l : m_limits)
    if (l.TYPE == 1) out.push_back(l);
}

// A missing row or column leaves the present value in place. A failed conversion is recorded and
// stops the rest, keeping the fields already set.
void CFTPUser::LoadAccountStats(platform::db::Connection& connection, const std::wstring& osUserName) {
  try {
    platform::db::Recordset rs = Query(connection, L"SELECT * FROM OSUSERS WHERE ACCOUNT_ID = ? AND USERNAME = ?",
                                       {m_accountID, Variant(osUserName)});
    if (rs.IsEOF()) return;
    if (const Variant* v = Column(rs, L"FILES_UPLOADED")) FILES_UPLOADED = v->ToInt32();
    if (const Variant* v = Column(rs, L"FILES_DOWNLOADED")) FILES_DOWNLOADED = v->ToInt32();
    // Read as a double and then cut to a whole number, so totals beyond the 32-bit range of the
    // file counters fit.
    if (const Variant* v = Column(rs, L"KB_UPLOADED")) KB_UPLOADED = TruncateToInt64(v->ToDouble());
    if (const Variant* v = Column(rs, L"KB_DOWNLOADED")) KB_DOWNLOADED = TruncateToInt64(v->ToDouble());
    if (const Variant* v = Column(rs, L"MAX_UPLOAD_RATE")) HIGHEST_UPLOAD_RATE = v->ToInt32();
    if (const Variant* v = Column(rs, L"MAX_DOWNLOAD_RATE")) HIGHEST_DOWNLOAD_RATE = v->ToInt32();
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUser::LoadAccountStats", true);
  }
}

}  // namespace halyard
