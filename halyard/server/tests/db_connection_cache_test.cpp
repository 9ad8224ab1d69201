// One connection per thread: reuse on its thread, separation between threads, replacement of a
// dead connection, the sweep after a thread ends, and the connection test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "halyard/server/db_connection_cache.h"
#include "halyard/server/tests/server_test_support.h"
#include "keelson/runtime/log/ftp_logger.h"

namespace halyard {
namespace {

using testing::ProgramFolder;

class ConnectionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger keeps the folder it was created for: an earlier test's is gone by now.
    CFTPLogger::ReleaseSingleton();
    folder.Upgrade();
    // Set before the first GetConnectionPtr, so that the connections of the test open this
    // folder's database.
    CDBConnectionCache::SetFallbackConnection(folder.connection, false);
    cache = CDBConnectionCache::GetSingleton();
  }
  void TearDown() override {
    // The fixture's own reference goes first: a cache that is still referenced outlives
    // ReleaseSingleton.
    cache.reset();
    CDBConnectionCache::ReleaseSingleton();
    CFTPLogger::ReleaseSingleton();
  }
  ProgramFolder folder;
  CDBConnectionCache::Ref cache;
};

TEST_F(ConnectionCacheTest, AThreadGetsItsOwnConnectionBackAndOtherThreadsAnother) {
  ConnectionRef first = cache->GetConnectionPtr();
  ASSERT_TRUE(first->IsOpen());
  // A copy of the connection itself, not of the reference, so that SameObject can later tell reuse
  // from a replacement.
  const platform::db::Connection same = *first;
  ConnectionRef second = cache->GetConnectionPtr();
  EXPECT_EQ(first, second);
  EXPECT_TRUE(second->SameObject(same));

  platform::db::Connection other;
  std::thread([&] {
    ConnectionRef c = cache->GetConnectionPtr();
    EXPECT_TRUE(c->IsOpen());
    other = *c;
  }).join();
  EXPECT_FALSE(other.SameObject(same));
  // The other thread has ended, but its entry still counts: joining a thread does not remove its
  // connection, a sweep does.
  EXPECT_EQ(cache->ConnectionCount(), 2u);
}

TEST_F(ConnectionCacheTest, AClosedConnectionIsReplacedOnTheNextCall) {
  ConnectionRef c = cache->GetConnectionPtr();
  const platform::db::Connection before = *c;
  // Closes the connection the cache still holds for this thread; the next call has to notice that
  // it is dead.
  c->Close();
  ConnectionRef again = cache->GetConnectionPtr();
  ASSERT_TRUE(again->IsOpen());
  EXPECT_FALSE(again->SameObject(before));
  // The replacement takes the place of the dead entry instead of adding a second one for the
  // thread.
  EXPECT_EQ(cache->ConnectionCount(), 1u);
}

TEST_F(ConnectionCacheTest, TheSweepClosesTheConnectionsOfEndedThreadsOnly) {
  cache->GetConnectionPtr();
  // Kept beyond the thread, to show that the sweep closes the connection and does not merely
  // forget it.
  platform::db::Connection ended;
  std::thread([&] { ended = *cache->GetConnectionPtr(); }).join();
  ASSERT_EQ(cache->ConnectionCount(), 2u);
  // A joined thread can still be seen by the kernel for a moment while it finishes its exit.
  for (int i = 0; i < 100 && cache->ConnectionCount() != 1; ++i) {
    // At most 100 rounds with pauses of 20 ms, so about two seconds before the test gives up.
    cache->RunGC();
    if (cache->ConnectionCount() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cache->ConnectionCount(), 1u);
  EXPECT_FALSE(ended.IsOpen());
  EXPECT_TRUE(cache->GetConnectionPtr()->IsOpen());
}

TEST_F(ConnectionCacheTest, TheTimerSweepsWithinTenSeconds) {
  // The main thread asks for no connection here, so the count can fall to zero.
  std::thread([&] { cache->GetConnectionPtr(); }).join();
  ASSERT_EQ(cache->ConnectionCount(), 1u);
  // 120 pauses of 100 ms give 12 seconds, a margin over the ten the timer may take. RunGC is not
  // called, so only the timer can empty the cache.
  for (int i = 0; i < 120 && cache->ConnectionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cache->ConnectionCount(), 0u);
}

TEST_F(ConnectionCacheTest, ClosingForgetsOnlyTheCallersConnection) {
  cache->CloseConnectionPtr();  // nothing yet: nothing happens
  cache->GetConnectionPtr();
  std::thread([&] {
    cache->GetConnectionPtr();
    // Drops the worker's entry only; the main thread's connection remains as the one counted
    // below.
    cache->CloseConnectionPtr();
  }).join();
  EXPECT_EQ(cache->ConnectionCount(), 1u);
}

TEST_F(ConnectionCacheTest, AnUnreachableDatabaseGivesAClosedConnectionAndLaterAWorkingOne) {
  CDBConnectionCache::SetFallbackConnection(
      L"Provider=Microsoft.Jet.OLEDB.4.0; data source=/nonexistent-folder/x/orvik.mdb", false);
  // A failed open still answers a reference that can be used, so callers test IsOpen rather than
  // expect an exception.
  ConnectionRef c = cache->GetConnectionPtr();
  EXPECT_FALSE(c->IsOpen());
  CDBConnectionCache::SetFallbackConnection(folder.connection, false);
  // The failure is not remembered: the same thread's next call opens with the new connection
  // string.
  EXPECT_TRUE(cache->GetConnectionPtr()->IsOpen());
}

TEST_F(ConnectionCacheTest, AReleaseWaitsForItsUsersAndLeavesTheirConnectionsWorking) {
  ConnectionRef before = cache->GetConnectionPtr();
  // Watches the cache's lifetime without extending it.
  std::weak_ptr<CDBConnectionCache> watch = cache;
  std::mutex m;
  std::condition_variable changed;
  bool inside = false, resume = false, worked = false;
  std::thread user([&] {
    // The thread takes its own reference before it signals, so the release below happens while the
    // cache is in use.
    CDBConnectionCache::Ref mine = CDBConnectionCache::GetSingleton();
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return resume; });
    // First use by this thread, made after the release: the cache must still be able to open a new
    // connection, not just hand out an old one.
    ConnectionRef c = mine->GetConnectionPtr();
    worked = c->IsOpen() && c->Execute(L"SELECT COUNT(*) AS N FROM ACCOUNTS").IsOpen();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return inside; });
  }
  // With the fixture's reference and the singleton's both gone, the thread's `mine` is what keeps
  // the cache alive.
  cache.reset();
  CDBConnectionCache::ReleaseSingleton();
  EXPECT_FALSE(watch.expired()) << "freed while a thread was using it";
  {
    std::lock_guard<std::mutex> lock(m);
    resume = true;
  }
  changed.notify_all();
  user.join();
  EXPECT_TRUE(worked);
  // The thread's end destroyed `mine`, the last reference, and the cache with it.
  EXPECT_TRUE(watch.expired());
  // A connection handed out before the release outlives the cache.
  ASSERT_TRUE(before->IsOpen());
  EXPECT_TRUE(before->Execute(L"SELECT COUNT(*) AS N FROM ACCOUNTS").IsOpen());
  cache = CDBConnectionCache::GetSingleton();
  // The new singleton starts empty, although `before` is still open: connections do not move over
  // from the old cache.
  EXPECT_EQ(cache->ConnectionCount(), 0u);
}

TEST_F(ConnectionCacheTest, TheConnectionTestAnswersAndMasksPasswordsInTheLog) {
  EXPECT_TRUE(CDBConnectionCache::TestDBConnection(folder.connection));
  // Fails on the missing folder, so the connection string gets logged; it carries a password under
  // both spellings of the key.
  EXPECT_FALSE(CDBConnectionCache::TestDBConnection(
      L"Provider=Microsoft.Jet.OLEDB.4.0; data source=/nonexistent-folder/x/orvik.mdb; Password=hunter2;PWD=abc"));
  const std::string log = folder.ServerLog();
  EXPECT_NE(log.find("TestDBConnection Failed!"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("=abc"), std::string::npos);
}

TEST(MaskPasswords, EveryPasswordValueBecomesAsterisks) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  // One asterisk stands for each character of the value, including quotes, braces and blanks:
  // "PASSWORD = c" gives two for the blank and the c, and {a;b}}c} with its trailing blank gives
  // nine. An unclosed quote runs to the end of the string, so 'x;y becomes four.
  const Case cases[] = {
      {L"Provider=SQLOLEDB;Password=secret;User ID=sa", L"Provider=SQLOLEDB;Password=******;User ID=sa"},
      {L"DSN=x; pwd=ab;PASSWORD = c", L"DSN=x; pwd=**;PASSWORD =**"},
      {L"Provider=Microsoft.Jet.OLEDB.4.0; data source=/a;b", L"Provider=Microsoft.Jet.OLEDB.4.0; data source=/a;b"},
      {L"", L""},
      {L"Password=", L"Password="},
      // A quoted value may hold semicolons and doubled quotes; all of it is the password.
      {L"Password=\"se;cr\"\"et\";User ID=sa", L"Password=***********;User ID=sa"},
      {L"PWD={a;b}}c} ;DSN=x", L"PWD=*********;DSN=x"},
      {L"Pwd='x;y", L"Pwd=****"},
  };
  for (const Case& c : cases) EXPECT_EQ(CDBConnectionCache::MaskPasswords(c.in), c.out) << platform::text::ToUtf8(c.in);
}

}  // namespace
}  // namespace halyard
