#pragma once
// The user of one control connection: the account data plus what only a live connection has:
// the operating-system logon token, the root and current folder of the folder tree, a cache of
// resolved folders, the client software's name and the connection's listing choices.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halyard/accounts/ftp_user_data.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/security/security.h"

namespace halyard {

class CFolderData;

// MLST fact index (0 to 8) -> selected.
using CMLSTFactMap = std::map<int, bool>;

// The server settings that authentication reads. Without an installed source they come from the
// running server (its settings record and config.xml); without a server the defaults apply.
struct CAuthenticationSettings {
  bool caseSensitiveUserName = false;                                  // USE_CASE_SENSITIVE_USERNAME
  bool caseSensitivePassword = false;                                  // USE_CASE_SENSITIVE_PASSWORD
  std::string logonService = platform::security::DefaultPamService();  // PAM service of OS logons
};
void SetAuthenticationSettingsSource(std::function<CAuthenticationSettings()> source);
CAuthenticationSettings GetAuthenticationSettings();
// The password as an account row of that PASSWORD_FORMAT stores it: 0 as typed, 1 and 2 the MD5
// and SHA-1 digests of its UTF-16LE bytes in Base64 without padding.
std::wstring StoredPasswordForm(const std::wstring& password, int32_t format);

class CFTPUser : public CFTPUserData {
 public:
  CFTPUser();
  CFTPUser(const CFTPUser& other);
  CFTPUser& operator=(const CFTPUser& other);
  ~CFTPUser() override;

  // Clears the old-client flag, drops both folder references and empties the folder cache; the
  // account data stays as it is.
  void Reset() override;
  void ResetCurrentFolder() override;

  // ---- accessors ----
  int32_t GetDownloadRatio() const { return DOWNLOAD_RATIO == 0 ? 1 : DOWNLOAD_RATIO; }
  int32_t GetUploadRatio() const { return UPLOAD_RATIO == 0 ? 1 : UPLOAD_RATIO; }
  void SetDownloadRatio(int32_t ratio) { DOWNLOAD_RATIO = ratio == 0 ? 1 : ratio; }
  void SetUploadRatio(int32_t ratio) { UPLOAD_RATIO = ratio == 0 ? 1 : ratio; }
  std::wstring GetClientName() const { return m_clientName; }
  // Stores the CLNT text; "SmartFTP" releases up to 980 set the old-client flag, later ones clear it.
  void SetClientName(const std::wstring& name);
  bool IsAdminSiteCommandEnabled(int32_t bit) const { return (ADMIN_FLAGS & bit) != 0; }
  bool IsServerSiteCommandEnabled(int32_t bit) const { return (SERVER_FLAGS & bit) != 0; }
  // USE_EXPIRE_DATE on and the local time at or after EXPIRE_DATE.
  bool IsAccountExpired() const;

  bool GetUseUTF8() const { return m_bUseUTF8; }
  void SetUseUTF8(bool on) { m_bUseUTF8 = on; }
  bool IsOldClient() const { return m_bOldClient; }

  // The operating-system identity of the session's file operations; null when none.
  const platform::security::LogonToken* GetLogonToken() const { return m_logonToken.valid ? &m_logonToken : nullptr; }
  void SetLogonToken(const platform::security::LogonToken& token) { m_logonToken = token; }
  void CloseLogonToken() { m_logonToken = {}; }

  CFolderData* GetRootFolder() const { return m_pRootFolder; }
  CFolderData* GetCurrentFolderObject() const { return m_pCurrentFolder; }

  // ---- authentication ----
  // Login-time window, then the operating-system logon or the stored password. `errorText` is
  // written only for a refused login window and a missing operating-system home folder.
  bool Authenticate(const std::wstring& userName, const std::wstring& password, std::wstring& errorText);
  // Template accounts: whether the account's login-name rules refuse the typed name.
  bool IsLoginNameBlocked(const std::wstring& userName) const;
  // No domain controllers on this platform: always empty.
  std::wstring FindBackupDomainController() const;
  // The login-time window at a given day (0 = Sunday) and hour: true when the grid allows it;
  // otherwise false with the refusal text naming the next allowed hour.
  static bool CheckLoginWindow(const CLoginTimeGrid& grid, int day, int hour, std::wstring& errorText);
  // A typed name that would change a path or an OS user lookup: "/", "\", "..", NUL, control
  // characters, or empty.
  static bool IsUnsafeLoginName(const std::wstring& name);

  // ---- disk quota, limits and stored totals ----
  int64_t GetFolderSize(const std::wstring& physicalPath);
  void CalculateDiskUsage();
  bool IsDiskQuotaExceeded(int64_t kb) const;
  void LoadAccountStats(platform::db::Connection& connection, const std::wstring& osUserName);
  // Copies of the limits: DIRECTION 0, DIRECTION 1, TYPE 1.
  void GetDownloadLimits(CTransferLimitList& out) const;
  void GetUploadLimits(CTransferLimitList& out) const;
  void GetVolumeLimits(CTransferLimitList& out) const;

  // ---- address and file-name matching ----
  static bool IsMatchedAddress(const std::wstring& mask, const std::wstring& text);
  bool IsRestrictedAddress(const CSocketAddress& address);
  bool IsBlockedFile(const std::wstring& fileName);
  bool IsFreeFile(const std::wstring& fileName);

  // ---- folder operations ----
  std::wstring GetCurrentFolder() const;
  std::wstring GetCurrentPhysicalFolder() const;
  bool GetSubfolderPermission(int32_t bit, const std::wstring& physicalPath, bool& granted);
  CFolderData* ResolvePath(const std::wstring& virtualPath, std::wstring& parentPath, std::wstring& name);
  CFolderData* GetFolder(const std::wstring& virtualFolderPath);
  void PruneFolderCache();
  bool GetFolderPhysicalPath(const std::wstring& virtualFolderPath, std::wstring& physicalPath);
  bool GetFilePhysicalPath(const std::wstring& virtualFilePath, std::wstring& physicalPath);
  std::wstring GetDirectoryListing(const std::wstring& virtualPath, bool nlst, bool mlsd, bool reverseOrder,
                                   bool orderByTime);
  bool ChangeFolder(const std::wstring& virtualPath);
  bool ChangeToParentFolder();
  bool CreateFolder(const std::wstring& virtualPath, std::wstring& newVirtualPath, std::wstring& errorText);
  bool RemoveFolder(const std::wstring& virtualPath, std::wstring& errorText);
  bool DeleteFile(const std::wstring& virtualPath, std::wstring& errorText);
  bool RenameFile(const std::wstring& fromPath, const std::wstring& toPath, std::wstring& errorText);
  bool GetUploadPath(const std::wstring& virtualPath, std::wstring& physicalPath, std::wstring& errorText);
  bool LocateFile(const std::wstring& virtualPath, std::wstring& physicalPath, int64_t& size, std::wstring& errorText);
  bool HasFilePermission(int32_t bit, const std::wstring& virtualPath);
  bool HasFolderPermission(int32_t bit, const std::wstring& virtualPath);
  bool HasParentFolderPermission(int32_t bit);
  bool FileExists(const std::wstring& virtualPath);
  bool GetFileSize(const std::wstring& virtualPath, int64_t& size);
  bool GetFileCRC(const std::wstring& virtualPath, std::wstring& digest, int64_t start, int64_t length);
  bool GetFileMD5(const std::wstring& virtualPath, std::wstring& digest, int64_t start, int64_t length);
  bool GetFileSHA1(const std::wstring& virtualPath, std::wstring& digest, int64_t start, int64_t length);
  bool GetFileTime(std::wstring& timeText, const std::wstring& virtualPath, bool flag);
  bool SetFileTime(const std::wstring& virtualPath, const std::wstring& timeText);

  // ---- MLST facts ----
  void SetMLSTFacts(const CMLSTFactMap& facts);
  const CMLSTFactMap& GetMLSTFacts() const { return m_mlstFacts; }
  std::wstring FormatMLSTFacts(const std::wstring& type, const COleDateTimeValue& created,
                               const COleDateTimeValue& modified, const COleDateTimeValue& accessed, int64_t size,
                               const std::wstring& permissions, const std::wstring& owner, const std::wstring& group,
                               const std::wstring& name, uint32_t attributes);
  bool GetMLSTEntry(CFolderData* folder, std::wstring& facts, std::wstring& errorText, const std::wstring& name);
  bool GetMLSTInfo(std::wstring& virtualPath, std::wstring& facts, std::wstring& errorText);
  bool GetCurrentMLSTInfo(std::wstring& virtualPath, std::wstring& facts, std::wstring& errorText);

  // ---- session-settings XML and owner stream ----
  std::wstring GetXMLSessionData();
  void SetXMLSessionData(const std::wstring& xml);
  static void CreateFileStreamInfo(const std::wstring& physicalPath, const std::wstring& owner,
                                   const std::wstring& group, const std::wstring& address);

 protected:
  void ClearFolderCache();                                                        // caller holds m_folderCacheLock
  void RenamedInCache(const std::wstring& fromPath, const std::wstring& toPath);  // caller holds the lock

  bool m_bUseUTF8 = false;
  bool m_bOldClient = false;
  std::wstring m_clientName;
  CMLSTFactMap m_mlstFacts;
  platform::security::LogonToken m_logonToken;
  CFolderData* m_pRootFolder = nullptr;     // the account data's own root folder
  CFolderData* m_pCurrentFolder = nullptr;  // the root folder or an entry of the cache
  // Virtual path -> folder. The root folder's entry does not own it (the account data does).
  std::map<std::wstring, std::shared_ptr<CFolderData>> m_folderCache;
  CManagedCriticalSection m_folderCacheLock;
};

}  // namespace halyard
