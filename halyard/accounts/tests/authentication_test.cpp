/*
 * Checks how an account accepts or refuses a logon: by stored password or digest, by hour of the
 * week, by login name and through PAM. The first tests fill a CFTPUser by hand and need no
 * database. Authenticate works with settings from an installed source, which SettingsScope and the
 * OsLogon fixture set and later clear. A wrong password leaves the error text as it was, while a
 * closed login window writes one. The OsLogon tests create a real system user and skip themselves
 * unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

using namespace halyard;

namespace {

// Installs authentication settings for one test and restores the defaults after it.
class SettingsScope {
 public:
  // The lambda keeps its own copy of the settings, so the source stays usable after the parameter
  // is gone.
  explicit SettingsScope(CAuthenticationSettings s) {
    SetAuthenticationSettingsSource([s] { return s; });
  }
  // Clears the source instead of putting back an earlier one, so two scopes must not be nested.
  ~SettingsScope() { SetAuthenticationSettingsSource(nullptr); }
};

// Fills in just the name and password fields. Everything else keeps the defaults of a new record,
// and the tests switch on what they need.
CFTPUser DatabaseUser(const std::wstring& name, const std::wstring& stored, int format) {
  CFTPUser u;
  u.NAME = name;
  u.PASSWORD = stored;
  u.PASSWORD_FORMAT = format;
  return u;
}

TEST(Authentication, StoredPasswordsAndCaseRules) {
  const std::wstring pw = L"Secret-\u00e91";
  // Formats are 0 for plain text, 1 for MD5 and 2 for SHA-1. Without padding, the 16 bytes of an
  // MD5 take 22 base64 characters and the 20 bytes of a SHA-1 take 27, which is how a digest
  // stored under the wrong format can be told apart. The case switch for passwords affects plain
  // text, since a digest of other letters is simply another digest.
  const struct {
    std::wstring stored;
    int format;
    std::wstring typedName, typedPassword;
    bool caseUser, casePassword;
    bool ok;
  } cases[] = {
      {pw, 0, L"alice", pw, false, false, true},
      {pw, 0, L"ALICE", pw, false, false, true},                 // name case ignored
      {pw, 0, L"ALICE", pw, true, false, false},                 // unless it matters
      {pw, 0, L"alice", L"SECRET-\u00e91", false, false, true},  // password case ignored
      {pw, 0, L"alice", L"SECRET-\u00e91", false, true, false},
      {pw, 0, L"alice", L"Secret-\u00e9", false, false, false},  // a prefix is not the password
      {pw, 0, L"alice", pw + L"x", false, false, false},
      {pw, 0, L"bob", pw, false, false, false},
      {L"", 0, L"alice", L"", false, false, true},  // an empty stored password matches only empty
      {L"", 0, L"alice", L"x", false, false, false},
      {L"1o3s2QT2evsKVAylqdCEhw", 1, L"alice", pw, false, false, true},                  // MD5 of the ANSI bytes
      {L"ePl+1UBXmJansCDSMkQWxo", 1, L"alice", pw, false, false, true},                  // MD5 of the UTF-16LE bytes
      {L"ePl+1UBXmJansCDSMkQWxo==", 1, L"alice", pw, false, false, true},                // padding accepted
      {L"ePl+1UBXmJansCDSMkQWxo", 1, L"alice", L"secret-\u00e91", false, false, false},  // digests keep case
      {L"ePl+1UBXmJansCDSMkQWxo", 1, L"bob", pw, false, false, false},
      {L"WrWqWW0e/0g5LBwrdU6JtHmxn3c", 2, L"alice", pw, false, false, true},   // SHA-1, ANSI
      {L"F4r2Q/qqP5+lmM0UYDPybeROxyg", 2, L"alice", pw, false, false, true},   // SHA-1, UTF-16LE
      {L"F4r2Q/qqP5+lmM0UYDPybeROxyg", 1, L"alice", pw, false, false, false},  // 20 bytes are no MD5
      {L"ePl+1UBXmJansCDSMkQWxo", 2, L"alice", pw, false, false, false},       // 16 bytes are no SHA-1
      {L"not base64 at all!", 1, L"alice", pw, false, false, false},
      {L"", 1, L"alice", L"", false, false, false},
      {pw, 3, L"alice", pw, false, false, false},  // unknown format
  };
  for (const auto& c : cases) {
    CAuthenticationSettings s;
    s.caseSensitiveUserName = c.caseUser;
    s.caseSensitivePassword = c.casePassword;
    // Has to exist before Authenticate is called. It ends with the loop pass, so the next case
    // starts without these settings.
    SettingsScope scope(s);
    CFTPUser u = DatabaseUser(L"alice", c.stored, c.format);
    // A marker text, which proves that Authenticate neither fills nor empties the string on
    // success or on a wrong password.
    std::wstring error = L"untouched";
    EXPECT_EQ(u.Authenticate(c.typedName, c.typedPassword, error), c.ok)
        << platform::text::ToUtf8(c.stored) << " fmt " << c.format << " " << platform::text::ToUtf8(c.typedName);
    EXPECT_EQ(error, L"untouched");
    // Checking a stored password involves no system logon, so there is no token even after
    // success.
    EXPECT_EQ(u.GetLogonToken(), nullptr);
  }
}

TEST(Authentication, AnonymousAccountsCheckOnlyTheName) {
  // The stored text is no MD5 digest, so a password check would refuse both logons below. They
  // pass because the name alone counts, with case ignored.
  CFTPUser u = DatabaseUser(L"anonymous", L"whatever", 1);
  u.ALLOW_ANONYMOUS = 1;
  std::wstring error;
  EXPECT_TRUE(u.Authenticate(L"Anonymous", L"", error));
  EXPECT_TRUE(u.Authenticate(L"anonymous", L"me@example.org", error));
  EXPECT_FALSE(u.Authenticate(L"anon", L"", error));
}

TEST(Authentication, LoginWindowNamesTheNextAllowedHour) {
  // Builds a week in which a single hour is open. The braces zero all other cells.
  auto only = [](int day, int hour) {
    CLoginTimeGrid g{};
    g[day][hour] = 1;
    return g;
  };
  // Day 0 is Sunday. The text says "this" when the open hour still lies ahead in the current week
  // and "next" when the search wraps past Saturday. From Wednesday 10:00, an opening on Wednesday
  // at 23:00 is "this Wednesday", but one at 08:00 has passed and becomes "next Wednesday".
  const struct {
    CLoginTimeGrid grid;
    int day, hour;
    bool ok;
    std::wstring text;
  } cases[] = {
      {only(1, 8), 3, 10, false,
       L"Login permission denied. Your next available login window is next Monday at 08:00 hours"},
      {only(3, 23), 3, 10, false,
       L"Login permission denied. Your next available login window is this Wednesday at 23:00 hours"},
      {only(3, 8), 3, 10, false,
       L"Login permission denied. Your next available login window is next Wednesday at 08:00 hours"},
      {only(6, 0), 0, 0, false,
       L"Login permission denied. Your next available login window is this Saturday at 00:00 hours"},
      {CLoginTimeGrid{}, 2, 5, false, L"Login permission denied. You cannot login at this time"},
      {only(3, 10), 3, 10, true, L""},
  };
  for (const auto& c : cases) {
    std::wstring text;
    EXPECT_EQ(CFTPUser::CheckLoginWindow(c.grid, c.day, c.hour, text), c.ok);
    EXPECT_EQ(text, c.text);
  }
}

TEST(Authentication, LoginWindowAppliesOnlyWhenSwitchedOn) {
  CFTPUser u = DatabaseUser(L"alice", L"pw", 0);
  // Closing all hours keeps the result independent of the time at which the test runs.
  for (auto& day : u.m_loginTimeGrid) day.fill(0);
  std::wstring error;
  EXPECT_TRUE(u.Authenticate(L"alice", L"pw", error));  // grid ignored while off
  u.USE_LOGIN_RESTRICTIONS = 1;
  EXPECT_FALSE(u.Authenticate(L"alice", L"pw", error));
  EXPECT_EQ(error, L"Login permission denied. You cannot login at this time");
}

TEST(Authentication, LoginNameRulesBlockingWins) {
  // The rules map can be reached from a derived class, so this one adds entries without loading a
  // database row.
  class RulesUser : public CFTPUser {
   public:
    void Rule(const std::wstring& name, int type) { m_loginNameRules[name] = type; }
  };
  RulesUser u;
  u.ENABLE_LOGIN_RULES = 1;
  u.Rule(L"carol", 0);
  u.Rule(L"Dave", 0);
  // A second key beside "Dave". The lookup ignores case, so both entries apply to one name and the
  // blocking one must win.
  u.Rule(L"dave", 1);
  EXPECT_FALSE(u.IsLoginNameBlocked(L"CAROL"));
  EXPECT_TRUE(u.IsLoginNameBlocked(L"dave"));   // one spelling allows, the other blocks
  EXPECT_FALSE(u.IsLoginNameBlocked(L"erin"));  // unlisted follows BLOCK_UNLISTED_LOGINNAMES
  u.BLOCK_UNLISTED_LOGINNAMES = 1;
  EXPECT_TRUE(u.IsLoginNameBlocked(L"erin"));
  // The main switch overrides both the blocking rule for dave and the block on unlisted names,
  // which is still set.
  u.ENABLE_LOGIN_RULES = 0;
  EXPECT_FALSE(u.IsLoginNameBlocked(L"dave"));
}

TEST(Authentication, UnsafeLoginNamesAreRefused) {
  // The name with a NUL needs its explicit length of 3, since the string would otherwise end after
  // the "a" and be an acceptable name. Two dots in a row are refused anywhere in a name, as are
  // slashes of both kinds and control characters.
  for (const std::wstring& name :
       std::vector<std::wstring>{L"", L"a/b", L"a\\b", L"..", L"x..y", std::wstring(L"a\0b", 3), std::wstring(L"a\nb"),
                                 std::wstring(L"a\x7f"), std::wstring(L"a\x85")})
    EXPECT_TRUE(CFTPUser::IsUnsafeLoginName(name)) << platform::text::ToUtf8(name);
  // Single dots, letters beyond ASCII, an at sign and a space are all allowed.
  for (const std::wstring& name :
       std::vector<std::wstring>{L"bob", L"b.o.b", L"j\u00fcrgen", L"user@example.org", L"first last"})
    EXPECT_FALSE(CFTPUser::IsUnsafeLoginName(name)) << platform::text::ToUtf8(name);

  CFTPUser u;
  u.OS_AUTHENTICATION = 1;
  u.ACCOUNT_TYPE = 2;
  // Type 1 appends the login name to the root folder, so "../root" would lead out of /tmp if the
  // name were not refused first.
  u.HOME_FOLDER_TYPE = 1;
  u.GetRootFolderData().m_strName = L"/tmp";
  std::wstring error;
  EXPECT_FALSE(u.Authenticate(L"../root", L"x", error));
  EXPECT_FALSE(u.Authenticate(L"root/..", L"x", error));
  EXPECT_EQ(u.GetRootFolderData().GetName(), L"/tmp");  // no path was built
}

// An operating-system logon through PAM with a user this test creates, and a PAM service file of
// its own (pam_unix), both removed again.
class OsLogon : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT leaves this method early, but Google Test still calls TearDown. The
  // members therefore record how far the setup came.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating a system user needs root";
    // The process id keeps parallel runs apart, and the remainder limits the user name to eleven
    // characters.
    m_user = "orvikt" + std::to_string(getpid() % 100000);
    m_service = "orvik-ftp-test-" + std::to_string(getpid());
    m_home = (std::filesystem::temp_directory_path() / ("orvik-home-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(m_home);
    const std::string add = "useradd -M -d " + m_home + " -s /usr/sbin/nologin " + m_user + " >/dev/null 2>&1";
    m_created = true;  // removed in any case, also when useradd reports a failure
    ASSERT_EQ(std::system(add.c_str()), 0);
    const std::string pass = "echo '" + m_user + ":Pw-0s-Logon' | chpasswd";
    ASSERT_EQ(std::system(pass.c_str()), 0);
    // Set before the file is written, so that TearDown removes the file even if writing it goes
    // wrong.
    m_pamFile = "/etc/pam.d/" + m_service;
    // The temporary stream closes at the end of this statement, so the service file is complete
    // before the first logon.
    std::ofstream(m_pamFile) << "auth required pam_unix.so\naccount required pam_unix.so\n";
    CAuthenticationSettings s;
    s.logonService = m_service;
    SetAuthenticationSettingsSource([s] { return s; });
  }
  // Runs after a skipped or broken setup too, so the file, user and folder steps each test their
  // own member first. The error code overload keeps a failed folder removal from throwing.
  void TearDown() override {
    SetAuthenticationSettingsSource(nullptr);
    if (!m_pamFile.empty()) std::filesystem::remove(m_pamFile);
    if (m_created) std::system(("userdel " + m_user + " >/dev/null 2>&1").c_str());
    std::error_code ec;
    if (!m_home.empty()) std::filesystem::remove_all(m_home, ec);
  }

  // The account's own name differs from the system user's, which lets a test see that a logon
  // takes over the typed name. Home folder type 0 uses the passwd entry, 1 a subfolder of the
  // root, and 2 the root as configured.
  CFTPUser TemplateAccount(int homeFolderType, bool impersonate) {
    CFTPUser u;
    u.NAME = L"os-template";
    u.OS_AUTHENTICATION = 1;
    u.ACCOUNT_TYPE = 2;
    u.HOME_FOLDER_TYPE = homeFolderType;
    u.IMPERSONATE_CLIENT = impersonate;
    return u;
  }

  std::string m_user, m_service, m_home, m_pamFile;
  bool m_created = false;
};

TEST_F(OsLogon, TemplateAccountTakesTheHomeFolderFromThePasswdDatabase) {
  const std::wstring user = platform::text::FromUtf8(m_user);
  CFTPUser u = TemplateAccount(0, true);
  // As loaded: the tree's mapped folders are those of the configured root.
  u.GetRootFolderData().m_strName = L"/srv/orvik-configured-root";
  // Sealed for the configured root on purpose. The check on hello.txt below passes only if the
  // logon renews the mapped folders for the new root.
  u.GetRootFolderData().SealMappedFolders();
  std::ofstream(m_home + "/hello.txt") << "hi";
  std::wstring error;
  ASSERT_TRUE(u.Authenticate(user, L"Pw-0s-Logon", error)) << platform::text::ToUtf8(error);
  EXPECT_TRUE(u.GetRootFolderData().IsInsideMappedFolders(platform::text::FromUtf8(m_home + "/hello.txt")));
  EXPECT_FALSE(u.GetRootFolderData().FindExisting(L"hello.txt", 0).empty());
  EXPECT_EQ(u.GetAccountName(), user);
  EXPECT_EQ(u.AUTHENTICATION_SERVER, L".");
  EXPECT_EQ(u.GetRootFolderData().GetName(), platform::text::FromUtf8(m_home));
  // All five low file permission bits must be set. For folders the mask 15 has to give 7, meaning
  // the lowest three bits are set and the bit of value 8 is clear.
  EXPECT_EQ(u.GetRootFolderData().GetFilePermissions() & 31u, 31u);
  EXPECT_EQ(u.GetRootFolderData().GetFolderPermissions() & 15u, 7u);  // DENY never added
  ASSERT_NE(u.GetLogonToken(), nullptr);
  EXPECT_EQ(platform::text::FromUtf8(u.GetLogonToken()->userName), user);
  // The test itself runs as root, so a uid other than 0 shows that the token belongs to the user
  // who logged on.
  EXPECT_NE(u.GetLogonToken()->uid, 0u);

  // Wrong password, unknown user: refused without a text and without a token.
  CFTPUser v = TemplateAccount(0, true);
  std::wstring none = L"untouched";
  EXPECT_FALSE(v.Authenticate(user, L"wrong", none));
  EXPECT_FALSE(v.Authenticate(L"no-such-user-orvik", L"Pw-0s-Logon", none));
  EXPECT_EQ(none, L"untouched");
  EXPECT_EQ(v.GetLogonToken(), nullptr);
}

TEST_F(OsLogon, HomeFolderTypesAndImpersonationChoice) {
  const std::wstring user = platform::text::FromUtf8(m_user);
  // Type 1: a folder named after the user inside the account's root, created when missing.
  CFTPUser one = TemplateAccount(1, false);
  one.GetRootFolderData().m_strName = platform::text::FromUtf8(m_home);
  std::wstring error;
  ASSERT_TRUE(one.Authenticate(user, L"Pw-0s-Logon", error));
  const std::wstring expected = platform::text::FromUtf8(m_home + "/" + m_user);
  EXPECT_EQ(one.GetRootFolderData().GetName(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(m_home + "/" + m_user));
  struct stat st {};
  ASSERT_EQ(stat((m_home + "/" + m_user).c_str(), &st), 0);
  platform::security::UserRecord record;
  ASSERT_TRUE(platform::security::LookupUser(user, record));
  // A folder created by the root process would belong to uid 0 unless it were handed over to the
  // user.
  EXPECT_EQ(st.st_uid, record.uid);         // the user's own folder
  EXPECT_EQ(one.GetLogonToken(), nullptr);  // not kept without impersonation

  // Type 2: the root stays as configured.
  CFTPUser two = TemplateAccount(2, true);
  two.GetRootFolderData().m_strName = L"/srv/configured";
  ASSERT_TRUE(two.Authenticate(user, L"Pw-0s-Logon", error));
  EXPECT_EQ(two.GetRootFolderData().GetName(), L"/srv/configured");

  // Login-name rules refuse before any logon is tried.
  class RulesUser : public CFTPUser {
   public:
    void Block(const std::wstring& name) { m_loginNameRules[name] = 1; }
  };
  RulesUser blocked;
  // Assigns through the base class, because a CFTPUser can't be assigned to a RulesUser directly.
  static_cast<CFTPUser&>(blocked) = TemplateAccount(2, true);
  blocked.ENABLE_LOGIN_RULES = 1;
  // The rule is stored in upper case and the password below is correct, so only a lookup that
  // ignores case can refuse this logon.
  blocked.Block(platform::text::ToUpper(user));
  EXPECT_FALSE(blocked.Authenticate(user, L"Pw-0s-Logon", error));

  // A database account with OS logon: no home-folder step, the name stays.
  CFTPUser db;
  // Must be the system user's name, since this account is no template and the typed name has to
  // match it.
  db.NAME = user;
  db.OS_AUTHENTICATION = 1;
  db.IMPERSONATE_CLIENT = 1;
  db.GetRootFolderData().m_strName = L"/srv/db";
  ASSERT_TRUE(db.Authenticate(user, L"Pw-0s-Logon", error));
  EXPECT_EQ(db.GetRootFolderData().GetName(), L"/srv/db");
  EXPECT_NE(db.GetLogonToken(), nullptr);
}

}  // namespace
