/*
 * Checks passwords through PAM, looks accounts up in the passwd database and lends a single thread
 * another user's file-system identity. LogonUser authenticates first and only then fills a
 * LogonToken from the database; that token is what ThreadImpersonation::Begin applies. The
 * identity is kept by the kernel for each thread, so Begin and End must run on the same thread,
 * and the helpers that read it answer for their caller. Reading relies on setfsuid and setfsgid
 * returning the previous id: called with -1, which is no valid id, they change nothing.
 */
#include "platform/security/security.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/config/config.h"
#include "platform/text/text.h"
#include "platform/threading/blocking_region.h"

namespace platform::security {

std::string DefaultPamService() { return Configuration().defaultPamService; }

namespace {

// Holds the password only for the logon; wiped on every way out (explicit_bzero is never
// optimised away as a dead store before the free).
struct Conversation {
  std::string password;
  ~Conversation() { explicit_bzero(password.data(), password.size()); }
};

// Called back by PAM during the logon, with data pointing at the Conversation. Each prompt is
// answered with the password, whether or not it would echo; other messages keep the null answer
// from calloc. PAM takes over the array and its strings and releases them with free, hence calloc
// and strdup instead of new.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* c = static_cast<Conversation*>(data);
  auto* r = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!r) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      r[i].resp = strdup(c->password.c_str());
      if (!r[i].resp) {
        // PAM gets no array on failure, so the answers made so far are released here; entries that
        // were not prompts are null, which free accepts.
        for (int k = 0; k < i; ++k) std::free(r[k].resp);
        std::free(r);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = r;
  return PAM_SUCCESS;
}

void NoFailDelay(int, unsigned, void*) {}

// Sets valid last, so a name that is not found leaves the token as the caller passed it.
bool FillFromPasswd(const std::string& name, LogonToken& t) {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  t.userName = res->pw_name;
  t.uid = res->pw_uid;
  t.gid = res->pw_gid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // When the array is too small, getgrouplist returns -1 and stores the needed count in n, so the
  // second try has the right size. If that fails too, the list is left empty.
  if (getgrouplist(res->pw_name, res->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(res->pw_name, res->pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(n));
  t.groups = groups;
  t.valid = true;
  return true;
}

// setgroups(2) through the system call: glibc's wrapper changes every thread of the process.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::vector<gid_t> ThreadGroups() {
  // A size of 0 only asks for the count. An error or an empty list both give an empty vector.
  int n = getgroups(0, nullptr);
  std::vector<gid_t> g(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0 && getgroups(n, g.data()) < 0) g.clear();
  return g;
}

}  // namespace

uint32_t LogonUser(const std::wstring& user, const std::wstring& password, LogonToken& token,
                   const std::string& pamService, std::string* reason) {
  // Cleared first, so any failure below leaves a token that is not valid and that Begin refuses.
  token = {};
  const std::string name = text::ToUtf8(user);
  if (name.empty()) return kErrorLogonFailure;
  // The modules may hash slowly on purpose, ask a directory over the network or run programs:
  // an I/O thread that waits here lets the others take its connections.
  threading::BlockingRegion wait;
  Conversation conv{text::ToUtf8(password)};
  pam_conv pc{Converse, &conv};
  pam_handle_t* h = nullptr;
  int r = pam_start(pamService.c_str(), name.c_str(), &pc, &h);
  if (r != PAM_SUCCESS) {
    if (reason) *reason = "PAM could not start";
    return kErrorLogonFailure;
  }
  // A failed authentication would otherwise sleep (pam_unix waits about two seconds) on the
  // caller's thread, which serves other connections too; failed logons are answered by the
  // server's own bans instead.
  pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
  r = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The account is checked only once the password was accepted; r then holds the first step that
  // failed, or success.
  if (r == PAM_SUCCESS) r = pam_acct_mgmt(h, PAM_SILENT);
  // The text is fetched before pam_end, which releases the handle.
  if (reason && r != PAM_SUCCESS) *reason = pam_strerror(h, r);
  pam_end(h, r);
  switch (r) {
    case PAM_SUCCESS: break;
    case PAM_ACCT_EXPIRED: return kErrorAccountExpired;
    case PAM_NEW_AUTHTOK_REQD: return kErrorPasswordExpired;
    case PAM_PERM_DENIED: return kErrorAccountRestriction;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_CRED_INSUFFICIENT:
      // Without root, PAM modules often cannot read other users' password data. That is a limit of
      // the process and not a wrong password, so it gets its own code, and this text replaces
      // PAM's.
      if (geteuid() != 0) {
        if (reason) *reason = "the service does not run as root and cannot check other users";
        return kErrorPrivilegeNotHeld;
      }
      return kErrorLogonFailure;
    default: return kErrorLogonFailure;
  }
  // PAM may accept an account that the passwd database does not know. Without a uid and gid there
  // is nothing to impersonate, so the logon fails.
  if (!FillFromPasswd(name, token)) {
    if (reason) *reason = "the account has no user entry";
    return kErrorLogonFailure;
  }
  return kLogonOk;
}

bool LookupUser(const std::wstring& user, UserRecord& record) {
  record = {};
  const std::string name = text::ToUtf8(user);
  // c_str() ends at the first NUL, so a name with one inside would be looked up as its shorter
  // front part.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  for (;;) {
    const int r = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB to at most 1 MiB, six
    // steps, after which the look-up counts as failed.
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || !res) return false;
    break;
  }
  record.name = res->pw_name;
  record.home = res->pw_dir ? res->pw_dir : "";
  record.uid = res->pw_uid;
  record.gid = res->pw_gid;
  return true;
}

bool CreateUserDirectory(const std::string& path, uid_t uid, gid_t gid) {
  if (path.empty() || ::mkdir(path.c_str(), 0700) != 0) return false;
  // Given away through a descriptor of the directory just made, so a name swapped in between
  // cannot redirect the change of owner.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Only a privileged process can give a directory away. Without root the result still counts when
  // the wanted owner is the process's own user, who owns the new directory already.
  const bool ok = fd >= 0 && (::fchown(fd, uid, gid) == 0 || (geteuid() != 0 && uid == geteuid()));
  if (fd >= 0) ::close(fd);
  // Reached only after mkdir succeeded, so a path that existed before is left alone.
  if (!ok) ::rmdir(path.c_str());
  return ok;
}

LogonToken ProcessToken() {
  LogonToken t;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) FillFromPasswd(res->pw_name, t);
  // A process may run under a uid without a passwd entry, as in some containers. The token then
  // carries the bare ids and groups, and no user name.
  if (!t.valid) {
    t.uid = geteuid();
    t.gid = getegid();
    t.groups = ThreadGroups();
    t.valid = true;
  }
  return t;
}

bool ThreadImpersonation::Begin(const LogonToken& token) {
  // Ends an earlier impersonation first. Otherwise the identity saved below would be the previous
  // token's, and End would restore that one instead of the thread's own.
  End();
  if (!token.valid) return false;
  m_uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  m_gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  m_groups = ThreadGroups();
  const bool sameGroups = token.groups == m_groups;
  // Setting groups needs privilege even when the list stays the same, so an equal list is skipped
  // and a process without root can still take on its own identity. A failure here has changed
  // nothing, so there is nothing to undo.
  if (!sameGroups && !SetThreadGroups(token.groups)) return false;
  setfsgid(token.gid);
  setfsuid(token.uid);
  // setfsuid and setfsgid report no error: read the identity back to know.
  const bool ok = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == token.uid &&
                  static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == token.gid;
  // Set before the result is judged, because End does nothing while the flag is false and a
  // half-made switch has to be undone.
  m_active = true;
  if (!ok) {
    End();
    return false;
  }
  return true;
}

void ThreadImpersonation::End() {
  // Makes End harmless when repeated, as when the destructor follows an explicit call.
  if (!m_active) return;
  setfsuid(m_uid);
  setfsgid(m_gid);
  // Groups are written back only if they differ, so a thread whose list Begin left alone makes no
  // privileged call.
  if (ThreadGroups() != m_groups) SetThreadGroups(m_groups);
  m_active = false;
}

uid_t ThreadFileSystemUid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

bool ThreadActsAsProcess() {
  return ThreadFileSystemUid() == geteuid() && static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == getegid();
}

LogonToken ThreadToken() {
  LogonToken t;
  t.uid = ThreadFileSystemUid();
  t.gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  t.groups = ThreadGroups();
  t.valid = true;
  return t;
}

std::wstring ThreadUserName() {
  uid_t uid = ThreadFileSystemUid();
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return text::FromUtf8(res->pw_name);
  // A uid without a database entry is shown as its number, so the result is not empty.
  return text::FromUtf8(std::to_string(uid));
}

}  // namespace platform::security
