#pragma once
// Operating-system logon and impersonation. A logon goes through PAM (service name from the
// configuration, the program's default otherwise) and yields a token: the account's user, group and
// supplementary groups. Impersonation gives the calling thread that file-system identity
// (setfsuid/setfsgid and the raw setgroups system call, which act on one thread only) and
// restores the thread's own identity when it ends. Without root the process keeps its own
// identity: impersonating another user fails, and so does the logon of other users, each with a
// clear reason.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::security {

// The program's PAM service of operating-system logons (Settings::defaultPamService).
std::string DefaultPamService();

// Win32-style results of a logon.
inline constexpr uint32_t kLogonOk = 0;
inline constexpr uint32_t kErrorLogonFailure = 1326;        // unknown user or bad password
inline constexpr uint32_t kErrorAccountRestriction = 1327;  // the account may not log on now
inline constexpr uint32_t kErrorAccountExpired = 1793;
inline constexpr uint32_t kErrorPasswordExpired = 1330;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;  // the service cannot check others

struct LogonToken {
  bool valid = false;
  std::string userName;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Authenticates and checks the account through PAM; fills `token` on success. `reason` receives
// PAM's text of a failure.
uint32_t LogonUser(const std::wstring& user, const std::wstring& password, LogonToken& token,
                   const std::string& pamService = DefaultPamService(), std::string* reason = nullptr);

// A user of the passwd database (files, or whatever NSS is configured with).
struct UserRecord {
  std::string name;  // the canonical spelling the database returns
  std::string home;  // the home directory; may be empty
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks the user name up; false when there is no such user.
bool LookupUser(const std::wstring& user, UserRecord& record);

// Creates a directory that belongs to a user (a home folder made for a logon): mode 0700, owned by
// uid/gid. False when it could not be created (also when the path already exists) or given away;
// a directory that could not be given away is removed again.
bool CreateUserDirectory(const std::string& path, uid_t uid, gid_t gid);

// The token of the process's own user (for tests and for accounts that run as the service).
LogonToken ProcessToken();

// The calling thread's file-system identity switched to a token's for the life of the object.
class ThreadImpersonation {
 public:
  ThreadImpersonation() = default;
  ~ThreadImpersonation() { End(); }
  ThreadImpersonation(const ThreadImpersonation&) = delete;
  ThreadImpersonation& operator=(const ThreadImpersonation&) = delete;

  // True when the thread now acts with the token's identity. On failure the thread keeps (or is
  // given back) its own identity.
  bool Begin(const LogonToken& token);
  void End();
  bool Active() const { return m_active; }

 private:
  bool m_active = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::vector<gid_t> m_groups;
};

// The name of the user whose file-system identity the calling thread has.
std::wstring ThreadUserName();

// The user id of the calling thread's file-system identity (no look-up in the user database).
uid_t ThreadFileSystemUid();

// True when the calling thread's file-system user and group are the process's own.
bool ThreadActsAsProcess();

// The calling thread's file-system identity (user, group, supplementary groups) as a token, for
// work that other threads do on its behalf; the user name is left empty.
LogonToken ThreadToken();

}  // namespace platform::security
