/*
 * Tests the administrator login: who is let in, how a password is stored and changed, and how
 * repeated failures lock a peer out. A store in memory takes the place of the database write and
 * can be told to fail, and a clock moved by hand lets a lock-out pass without waiting. The
 * credential is passed in by the caller and updated in place, so the tests compare that copy with
 * what reached the store.
 */
#include "keelson/admin/admin_login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the credentials the login asks to have written. A refused write leaves no record, so the
// list holds successful writes only.
struct Store {
  std::vector<std::wstring> written;
  bool works = true;
  CAdminLogin::Store fn() {
    // The callback holds a pointer to this store, so the store must outlive it and stay where it
    // is.
    return [this](const std::wstring& s) {
      if (!works) return false;
      written.push_back(s);
      return true;
    };
  }
};

// A login whose clock the test moves.
struct ClockedLogin {
  CAdminLogin login;
  uint64_t now = 1000;
  Store store;
  ClockedLogin() {
    // The clock reads this object's own "now", so a ClockedLogin must not be copied: the copy's
    // login would go on reading the first object's time.
    login.SetClock([this] { return now; });
  }
};

}  // namespace

TEST(AdminLogin, TheLoginTable) {
  const std::wstring set = CAdminLogin::HashPassword(L"Secret");
  // The last two rows differ from the set password by case and by one missing letter: the
  // comparison is exact and covers the whole length.
  struct Case {
    const wchar_t* given;
    bool remote;
    bool credentialSet;
    bool ok;
    const wchar_t* text;
  } cases[] = {
      {L"", false, false, true, L"Login as Administrator succeeded"},
      {L"", true, false, false, L"Login as Administrator failed. Remote login not permitted"},
      {L"New", true, false, false, L"Login as Administrator failed. Admin passwords cannot be set remotely"},
      {L"", true, true, false, L"You are attempting to login remotely without a password. Your login was denied."},
      {L"", false, true, false,
       L"Administrator password has been set and you are attempting to login without a password.|If you have "
       L"misplaced your password please use Orvik Helper to Reset the admin password|Your login was denied."},
      {L"Secret", false, true, true, L"Login as Administrator succeeded"},
      {L"Secret", true, true, true, L"Login as Administrator succeeded"},
      {L"secret", true, true, false, L"Login as Administrator failed. Invalid Password"},
      {L"Secre", false, true, false, L"Login as Administrator failed. Invalid Password"},
  };
  for (const Case& c : cases) {
    // A new login for each row, so that the failures of earlier rows cannot add up to a lock-out.
    CAdminLogin login;
    Store store;
    std::wstring credential = c.credentialSet ? set : L"";
    const CAdminLogin::Outcome o = login.Login(c.given, c.remote, credential, store.fn());
    // Copying letter by letter to a narrow string works because the given passwords are plain
    // ASCII.
    SCOPED_TRACE(testing::Message() << "given '" << std::string(c.given, c.given + wcslen(c.given)) << "' remote "
                                    << c.remote << " set " << c.credentialSet);
    EXPECT_EQ(o.authenticated, c.ok);
    EXPECT_EQ(o.code, c.ok ? 1 : 2);
    EXPECT_EQ(o.text, c.text);
    // No row may write. The case that does, a local login with a password while none is set, has
    // its own test below.
    EXPECT_TRUE(store.written.empty());
    EXPECT_EQ(credential, c.credentialSet ? set : L"");
  }
}

TEST(AdminLogin, AFirstLocalPasswordIsStoredAsASaltedHash) {
  CAdminLogin login;
  Store store;
  std::wstring credential;
  const CAdminLogin::Outcome o = login.Login(L"First", false, credential, store.fn());
  EXPECT_TRUE(o.authenticated);
  // Stops the test here if nothing was written, because the next line reads the first entry.
  ASSERT_EQ(store.written.size(), 1u);
  EXPECT_EQ(credential, store.written[0]);
  // A search backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(credential.rfind(L"PBKDF2-SHA256$", 0), 0u);
  EXPECT_EQ(credential.find(L"First"), std::wstring::npos);
  EXPECT_TRUE(CAdminLogin::VerifyPassword(L"First", credential));
  EXPECT_FALSE(CAdminLogin::VerifyPassword(L"first", credential));
  // Salted: the same password never gives the same stored form.
  EXPECT_NE(CAdminLogin::HashPassword(L"First"), credential);
  // Then the password is needed.
  EXPECT_FALSE(login.Login(L"", false, credential, store.fn()).authenticated);
  // The refused empty login just before does not keep the right password out.
  EXPECT_TRUE(login.Login(L"First", false, credential, store.fn()).authenticated);
}

TEST(AdminLogin, AStoredTextInNoKnownFormMatchesNothing) {
  // Never the password itself, in whatever case.
  EXPECT_FALSE(CAdminLogin::VerifyPassword(L"plain", L"plain"));
  EXPECT_FALSE(CAdminLogin::VerifyPassword(L"Plain", L"plain"));
  EXPECT_FALSE(CAdminLogin::VerifyPassword(L"plai", L"plain"));
  // A stored form that looks like a hash but is broken matches nothing.
  EXPECT_FALSE(CAdminLogin::VerifyPassword(L"x", L"PBKDF2-SHA256$0$AAAA$AAAA"));
}

TEST(AdminLogin, TheStoredFormOfACredentialGivenInAnyForm) {
  // One round is enough here: the test looks at the form, not at the cost of the hash.
  const std::wstring hashed = CAdminLogin::HashPassword(L"Given", 1);
  // A text already in stored form comes back unchanged, so converting twice does not hash a hash.
  // An empty text stays empty and so still means that no password is set.
  EXPECT_EQ(CAdminLogin::StoredForm(hashed), hashed);
  EXPECT_EQ(CAdminLogin::StoredForm(L""), L"");
  // The last two begin like a stored form but are not valid ones. They are taken as passwords and
  // hashed whole, so each then verifies against its own text.
  for (const wchar_t* text : {L"Given", L"PBKDF2-SHA256$0$AAAA$AAAA", L"PBKDF2-SHA256$x"}) {
    const std::wstring stored = CAdminLogin::StoredForm(text);
    EXPECT_TRUE(CAdminLogin::IsStoredForm(stored)) << text;
    EXPECT_EQ(stored.find(text), std::wstring::npos) << text;
    EXPECT_TRUE(CAdminLogin::VerifyPassword(text, stored)) << text;
  }
}

TEST(AdminLogin, FailedLoginsLockFurtherTriesOut) {
  ClockedLogin c;
  CAdminLogin& login = c.login;
  uint64_t& now = c.now;
  Store& store = c.store;
  std::wstring credential = CAdminLogin::HashPassword(L"Right");
  for (int i = 0; i < CAdminLogin::kMaxFailures; ++i)
    EXPECT_FALSE(login.Login(L"wrong", true, credential, store.fn()).authenticated);
  // Locked: even the right password is refused, with the same answer as a wrong one.
  const CAdminLogin::Outcome locked = login.Login(L"Right", true, credential, store.fn());
  EXPECT_FALSE(locked.authenticated);
  EXPECT_EQ(locked.text, L"Login as Administrator failed. Invalid Password");
  // The failures all fall at 1000, so this is the last millisecond of the lock, 1000 + kLockoutMs
  // - 1. The next step goes to 1000 + kLockoutMs + 1, just past it. The try refused in between
  // must not lengthen the lock, or the login after it would fail.
  now += CAdminLogin::kLockoutMs - 1;
  EXPECT_FALSE(login.Login(L"Right", true, credential, store.fn()).authenticated);
  now += 2;
  EXPECT_TRUE(login.Login(L"Right", true, credential, store.fn()).authenticated);
  // A success clears the count, so the next round of failures starts from 0.
  EXPECT_EQ(login.Failures(), 0);
  // After the lock-out has ended, one more failure locks again at once.
  for (int i = 0; i < CAdminLogin::kMaxFailures; ++i) login.Login(L"wrong", true, credential, store.fn());
  // Time ends the lock but does not clear the count, unlike the success above.
  now += CAdminLogin::kLockoutMs + 1;
  EXPECT_FALSE(login.Login(L"wrong", true, credential, store.fn()).authenticated);
  EXPECT_FALSE(login.Login(L"Right", true, credential, store.fn()).authenticated);
}

TEST(AdminLogin, APasswordChangeIsTakenOnlyOnceWritten) {
  CAdminLogin login;
  Store store;
  std::wstring credential = CAdminLogin::HashPassword(L"Old");
  const std::wstring before = credential;
  // Remote, or a wrong old password: refused, nothing written.
  EXPECT_FALSE(login.ChangePassword(L"Old", L"New", true, credential, store.fn()));
  // Differs from the old password only by case.
  EXPECT_FALSE(login.ChangePassword(L"old", L"New", false, credential, store.fn()));
  EXPECT_TRUE(store.written.empty());
  // The database write fails: the change is not reported done and the old password stays.
  store.works = false;
  // The old password is right and the change is local, so the failed write is the only reason left
  // for the refusal. The credential may be replaced only after the store has accepted the new one.
  EXPECT_FALSE(login.ChangePassword(L"Old", L"New", false, credential, store.fn()));
  EXPECT_EQ(credential, before);
  store.works = true;
  EXPECT_TRUE(login.ChangePassword(L"Old", L"New", false, credential, store.fn()));
  // Exactly one entry: neither the refused changes nor the failed write left anything behind.
  ASSERT_EQ(store.written.size(), 1u);
  EXPECT_EQ(credential, store.written[0]);
  EXPECT_TRUE(CAdminLogin::VerifyPassword(L"New", credential));
}

TEST(AdminLogin, FailuresCountPerPeer) {
  ClockedLogin c;
  CAdminLogin& login = c.login;
  Store& store = c.store;
  std::wstring credential = CAdminLogin::HashPassword(L"Right");
  const std::wstring guesser = L"10.0.0.2", owner = L"127.0.0.1 user 0";
  for (int i = 0; i < CAdminLogin::kMaxFailures; ++i)
    EXPECT_FALSE(login.Login(L"guess", true, credential, store.fn(), guesser).authenticated);
  // The guesser is locked out; the owner is not, and its login leaves the guesser's count alone.
  EXPECT_FALSE(login.Login(L"Right", true, credential, store.fn(), guesser).authenticated);
  EXPECT_TRUE(login.Login(L"Right", false, credential, store.fn(), owner).authenticated);
  EXPECT_FALSE(login.Login(L"Right", true, credential, store.fn(), guesser).authenticated);
  // The old password is right, the call is local and the store works, so only the lock can refuse
  // it: a password change is no way around a lock-out.
  EXPECT_FALSE(login.ChangePassword(L"Right", L"New", false, credential, store.fn(), guesser));
  // Still exactly the limit after three more refused calls: tries during a lock are not counted.
  EXPECT_EQ(login.Failures(guesser), CAdminLogin::kMaxFailures);
  EXPECT_EQ(login.Failures(owner), 0);
}

TEST(AdminLogin, TheTableOfPeersIsBoundedAndKeepsThoseLockedOut) {
  ClockedLogin c;
  CAdminLogin& login = c.login;
  Store& store = c.store;
  // Few rounds keep the many logins quick.
  std::wstring credential = CAdminLogin::HashPassword(L"Right", 1);
  // The locked peer is entered first, so a table that simply dropped its oldest entry would lose
  // it below. The clock stands still throughout, so the lock cannot run out by itself.
  for (int i = 0; i < CAdminLogin::kMaxFailures; ++i) login.Login(L"guess", true, credential, store.fn(), L"locked");
  // Ever new peers, one failure each: the table stays within its bound and the locked-out peer
  // stays locked out.
  for (size_t i = 0; i < CAdminLogin::kMaxPeers * 2; ++i)
    login.Login(L"guess", true, credential, store.fn(), L"peer " + std::to_wstring(i));
  // An upper bound, not an exact size: how many entries are dropped at a time is left open.
  EXPECT_LE(login.PeerCount(), CAdminLogin::kMaxPeers);
  EXPECT_FALSE(login.Login(L"Right", true, credential, store.fn(), L"locked").authenticated);
  // A full table must not shut out a peer it has not seen before.
  EXPECT_TRUE(login.Login(L"Right", true, credential, store.fn(), L"someone else").authenticated);
}
