// A data transfer against real loopback peers, with a small owner in place of the session.
#include "halyard/transfer/ftp_data_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/timed_destruction.h"
#include "halyard/engine/tests/engine_environment.h"
#include "halyard/engine/tests/eventually.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "halyard/transfer/data_transfer_pool.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

using test_support::Eventually;

// Runs whole transfers over loopback sockets and checks what the client received, what the file
// holds and what was reported. The fixture starts the engines, the timers and the pool, and Make
// builds a transfer from the current m_owner and m_settings, so a test sets those first. The test
// then names the file and direction, opens the data connection, connects a plain socket and waits
// on its FakeOwner, which records completions under a mutex and wakes the waiter. TearDown
// collects until the registry has let go of the transfers made.
class FakeOwner : public CDataTransferOwner {
 public:
  CEngineBase* GetEngine() override { return nullptr; }
  CSocketAddress GetControlLocalAddress() override { return CSocketAddress(L"127.0.0.1", 21); }
  uint32_t GetSessionID() override { return 7; }
  bool IsQuotaWaived() override { return quotaWaived; }
  // What the session may read of a transfer at its end: once the report has returned, the
  // transfer may be deleted at any time.
  struct Result {
    // The -1 here and in bytes marks a report that has not come; a transfer that ended well has
    // reason 0.
    int32_t reason = -1;
    bool uploadComplete = false;
    int64_t bytes = -1;
    uint32_t crc = 0;
  };
  // Copies what the tests need before it returns. Codes and texts grow with each call but results
  // keeps only the first, so a second report raises Count and leaves First as it was.
  void OnDataTransferComplete(CFTPDataTransfer* transfer, int32_t code) override {
    std::lock_guard<std::mutex> l(m);
    codes.push_back(code);
    texts.push_back(transfer->GetErrorMessage());
    if (results.empty())
      results.push_back({transfer->GetFailureReason(), transfer->IsUploadComplete(), transfer->GetBytesTransferred(),
                         transfer->GetCRC32()});
    cv.notify_all();
  }
  // Answers the default values when nothing has been reported, so it is called after WaitCode.
  Result First() {
    std::lock_guard<std::mutex> l(m);
    return results.empty() ? Result{} : results.front();
  }
  // The first reported code; 0 when none came within the time.
  int32_t WaitCode(int seconds = 10) {
    std::unique_lock<std::mutex> l(m);
    // The predicate is tested before sleeping, so a report that came earlier than this call is
    // returned at once.
    cv.wait_for(l, std::chrono::seconds(seconds), [&] { return !codes.empty(); });
    return codes.empty() ? 0 : codes.front();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return codes.size();
  }
  std::wstring Text() {
    std::lock_guard<std::mutex> l(m);
    return texts.empty() ? std::wstring() : texts.front();
  }
  // Read without the mutex, so a test sets it before the transfer is made.
  bool quotaWaived = false;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int32_t> codes;
  std::vector<std::wstring> texts;
  std::vector<Result> results;
};

class TestUser : public CFTPUser {
 public:
  // The tests pass type 0 for the disk quota and 1 for the limit on one transfer, with direction 1
  // for uploads and 0 for downloads. A kb of 1000 stands for 1000 * 1024 bytes.
  void AddLimit(int32_t type, int32_t direction, int64_t kb) {
    CTransferLimit l;
    l.Set(type, direction, 1, kb);
    m_limits.push_back(l);
  }
};

// The same seed gives the same bytes, so a failing case can be repeated. Random bytes hardly
// deflate, so under MODE Z the stream on the wire stays about as long as the file.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A client socket, optionally bound to a local address first.
int Connect(const CSocketAddress& to, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in target = to;
  if (target.sin_addr.s_addr == 0) inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  // Limits each recv to ten seconds, so a transfer that does not close its end makes ReadAll
  // return instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes. An error or the receive timeout ends it in the same way, so callers
// judge by the content they got.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A transfer that stops at a limit may close while the client is still sending. MSG_NOSIGNAL
    // turns that into an error return; a SIGPIPE would end the test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string Deflate(const std::string& in) {
  // compressBound gives the largest size the result can have, so compress2 has room enough. It
  // then stores the real length in size, and the string is cut to that.
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6);
  out.resize(size);
  return out;
}

std::string Inflate(const std::string& in) {
  z_stream z{};
  inflateInit(&z);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  // The input may be used up while zlib still holds output, which shows as a full buffer, so
  // avail_out == 0 keeps the loop going. The zeroed stream also starts with avail_out at 0, so an
  // empty input makes one pass, gets Z_BUF_ERROR and gives an empty string.
  while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  return out;
}

// A socket descriptor, closed when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  // The source is left at -1 and its destructor closes nothing. Without that, a vector that grows
  // would close the descriptors it has just moved.
  ScopedFd(ScopedFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&&) = delete;
  ~ScopedFd() {
    if (m_fd >= 0) close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// A socket bound to 127.0.0.1:port (0: a port the kernel picks); invalid when the bind failed.
ScopedFd BoundSocket(uint16_t port) {
  // SO_REUSEADDR is not set: a port that another socket holds must make the bind fail, as PortFree
  // and FreePortRun read that as taken.
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A socket that was opened but could not be bound is closed by fd's destructor on this return.
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ScopedFd(-1);
  return fd;
}

// The probing socket is closed again before the caller sees the answer, which therefore holds only
// for that moment.
bool PortFree(uint16_t port) { return BoundSocket(port).get() >= 0; }

// The first of `count` consecutive ports that were all free at once, starting at one the kernel
// picked; they are released again for the code under test. 0 when none was found.
uint16_t FreePortRun(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Keeps the ports bound while the run is being built, and releases them together at the end of
    // the attempt, whether it succeeded or not.
    std::vector<ScopedFd> held;
    held.push_back(BoundSocket(0));
    if (held[0].get() < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(held[0].get(), reinterpret_cast<sockaddr*>(&a), &len);
    const int first = ntohs(a.sin_port);
    // For a count of 3, a start of 65533 ends at 65535 and fits; 65534 would need port 65536, so
    // another start is drawn.
    if (first + count - 1 > 65535) continue;
    for (int i = 1; i < count && held.back().get() >= 0; ++i)
      held.push_back(BoundSocket(static_cast<uint16_t>(first + i)));
    // The loop above stops at the first failed bind, so a valid last socket means that those
    // before it are valid too.
    if (held.back().get() >= 0 && static_cast<int>(held.size()) == count) return static_cast<uint16_t>(first);
  }
  return 0;
}

// Transfers a test holds, detached when it ends however it ends, so that a failure in the
// middle is not also reported as transfers that were never deleted.
class DetachedOnExit {
 public:
  DetachedOnExit() = default;
  DetachedOnExit(const DetachedOnExit&) = delete;
  DetachedOnExit& operator=(const DetachedOnExit&) = delete;
  ~DetachedOnExit() {
    for (CFTPDataTransfer* t : m_held) t->Detach();
  }
  // Returns its argument so that it can wrap a call to Make. The pointer is not owned: deletion
  // stays with the registry's collection.
  CFTPDataTransfer* Add(CFTPDataTransfer* t) {
    m_held.push_back(t);
    return t;
  }

 private:
  std::vector<CFTPDataTransfer*> m_held;
};

class DataTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fills in m_dir and m_registry, which the rest of the fixture depends on, so it comes first.
    test_support::StartTestEngines("orvik-transfer", m_dir, m_registry);
    CWaitableTimerEngineManager::CreateSingleton();
    ASSERT_TRUE(InitializeDataTransferPool());
    m_settings.DATA_CONNECTION_TIMEOUT = 5;
  }
  void TearDown() override {
    // Every transfer has ended or been detached by its test. They leave the registry once their
    // clean-up has run and nothing of them is outstanding: the deferred deletion must get there
    // without writing anything off. (A completed transfer may be gone already: only its
    // address is looked up.)
    EXPECT_TRUE(Eventually(
        [&] {
          m_registry->OnGarbageCollection();
          for (CFTPDataTransfer* t : m_transfers) {
            CServiceBaseEntry e;
            // Still listed, so this try fails, and the next one runs another collection before it
            // looks again.
            if (m_registry->GetCounts(t, e)) return false;
          }
          return true;
        },
        std::chrono::milliseconds(15000)))
        << "a transfer was never deleted";
    // The fixture is taken down in the reverse order of SetUp, after the wait above, since
    // transfers that are still finishing may need the pool and the timers.
    ShutdownDataTransferPool();
    CWaitableTimerEngineManager::ReleaseSingleton();
    test_support::StopTestEngines(m_dir);
  }
  CFTPDataTransfer* Make(int32_t mode, CFTPUser* user = nullptr,
                         CSocketAddress peer = CSocketAddress(L"127.0.0.1", 5000)) {
    // The transfer reports to the owner that m_owner holds at this moment. A loop that puts in a
    // new FakeOwner for each case therefore starts without codes from the case before.
    auto* t = new CFTPDataTransfer(mode, m_owner, user, peer, m_settings);
    // Reached only when the constructor did not throw, so a transfer that could not be built is
    // not waited for in TearDown.
    m_transfers.push_back(t);
    return t;
  }
  std::wstring PathOf(const std::string& name) { return platform::text::FromUtf8(m_dir + "/" + name); }
  void WriteFile(const std::string& name, const std::string& data) {
    // Opening truncates what the name held before. The temporary stream is closed at the end of
    // the statement, so the bytes are in the file before a transfer opens it.
    std::ofstream(m_dir + "/" + name, std::ios::binary) << data;
  }
  std::string ReadFile(const std::string& name) {
    // A file that does not exist reads as an empty string.
    std::ifstream f(m_dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string m_dir;
  CServiceBaseManager* m_registry = nullptr;
  CDataTransferSettings m_settings;
  std::shared_ptr<FakeOwner> m_owner = std::make_shared<FakeOwner>();
  // May hold addresses of transfers already deleted, so they are only looked up in the registry
  // and not followed.
  std::vector<CFTPDataTransfer*> m_transfers;
};

TEST_F(DataTransferTest, PassiveDownloadsArriveWhole) {
  struct Case {
    const char* name;
    size_t size;
    bool modeZ;
    bool capped;
    int64_t restart;
  } cases[] = {
      {"plain, several slices", (20u << 20) + 12345, false, false, 0},
      {"plain, resumed", 300000, false, false, 100001},
      {"MODE Z", (3u << 20) + 7, true, false, 0},
      {"capped, through the slots", 600000, false, true, 0},
      {"empty file", 0, false, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner = std::make_shared<FakeOwner>();
    // The cap only selects the path the bytes take; the rate reached is not checked here.
    m_settings.USE_BANDWIDTH_CAP = c.capped;
    m_settings.BANDWIDTH_CAP = 12000;
    const std::string name = "down" + std::to_string(n++);
    // n has already moved on, so the first case is down0 with seed 2. Each case has its own
    // content, and bytes from another case's file would not match.
    const std::string data = RandomBytes(c.size, 1 + n);
    WriteFile(name, data);
    CFTPDataTransfer* t = Make(kTransferPassive);
    t->SetTransferInfo(kTransferSend, PathOf(name), 0, c.restart, nullptr);
    t->SetModeZ(c.modeZ, -1);
    ASSERT_TRUE(t->OpenDataConnection());
    const int fd = Connect(t->GetListenAddress());
    ASSERT_GE(fd, 0);
    // Returns once the transfer closes the data connection, which is how a download's end is
    // marked to the client.
    std::string got = ReadAll(fd);
    close(fd);
    if (c.modeZ) got = Inflate(got);
    EXPECT_EQ(m_owner->WaitCode(), 226) << platform::text::ToUtf8(m_owner->Text());
    // Compared as a bool, so a mismatch prints a size and not megabytes of binary. The resumed
    // case must deliver 300000 - 100001 = 199999 bytes.
    EXPECT_TRUE(got == data.substr(static_cast<size_t>(c.restart))) << "got " << got.size() << " bytes";
    // Counted in file bytes, whatever the compressed stream on the wire came to.
    EXPECT_EQ(m_owner->First().bytes, static_cast<int64_t>(c.size) - c.restart);
    EXPECT_EQ(m_owner->Count(), 1u);
  }
  m_settings.USE_BANDWIDTH_CAP = false;
}

// Holds a buffered send's completion whenever it has left nothing in flight: the pass that an
// earlier completion started then posts the next blocks (at the end: the last ones, and marks the
// end) before the held completion goes on.
void HoldWhenNothingInFlight(int32_t outstanding) {
  if (outstanding == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(DataTransferTest, ADownloadEndsOnlyAfterTheLastBlocksPostedBehindACompletion) {
  m_settings.SEND_BUFFERS = 2;
  // The file of 98304 bytes is 24 times this size, so it takes many sends and the count in flight
  // has many chances to reach zero before the end.
  m_settings.SEND_BUFFER_SIZE = 4096;
  const std::string data = RandomBytes(96 << 10, 31);
  WriteFile("held", data);
  CFTPDataTransfer::SetSendCountedHookForTesting(&HoldWhenNothingInFlight);
  struct Unhook {
    // The hook belongs to the class and not to one transfer. Clearing it in a destructor also
    // covers an ASSERT that returns early, which would otherwise leave the delay in place for
    // later tests.
    ~Unhook() { CFTPDataTransfer::SetSendCountedHookForTesting(nullptr); }
  } unhook;
  CFTPDataTransfer* t = Make(kTransferPassive);
  t->SetTransferInfo(kTransferSend, PathOf("held"), 0, 0, nullptr);
  t->SetModeZ(true, -1);  // through the send slots, in rounds of four small blocks
  ASSERT_TRUE(t->OpenDataConnection());
  const int fd = Connect(t->GetListenAddress());
  ASSERT_GE(fd, 0);
  const std::string got = Inflate(ReadAll(fd));
  close(fd);
  EXPECT_EQ(m_owner->WaitCode(), 226) << platform::text::ToUtf8(m_owner->Text());
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(m_owner->First().bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(m_owner->Count(), 1u);
}

TEST_F(DataTransferTest, PassiveUploadsAreWrittenWhole) {
  struct Case {
    const char* name;
    size_t size;
    bool modeZ;
    int64_t restart;
    bool capped;
  } cases[] = {
      {"plain", (8u << 20) + 3, false, 0, false},
      {"resumed keeps the first part", 200000, false, 5000, false},
      {"MODE Z", 1u << 20, true, 0, false},
      {"capped", 300000, false, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner = std::make_shared<FakeOwner>();
    m_settings.USE_UPLOAD_CAP = c.capped;
    m_settings.UPLOAD_CAP = 12000;
    const std::string name = "up" + std::to_string(n++);
    // Runs 100 bytes past the restart offset. The resumed case starts from a file of 5100 bytes,
    // keeps 5000 of them and must end with 5000 + 200000 = 205000.
    const std::string prefix = RandomBytes(static_cast<size_t>(c.restart) + 100, 99);
    if (c.restart > 0) WriteFile(name, prefix);
    else WriteFile(name, "old content that must go");
    const std::string data = RandomBytes(c.size, 7 + n);
    CFTPDataTransfer* t = Make(kTransferPassive);
    t->SetTransferInfo(kTransferReceive, PathOf(name), 0, c.restart, nullptr);
    t->SetModeZ(c.modeZ, -1);
    t->SetComputeCRC(true);
    ASSERT_TRUE(t->OpenDataConnection());
    const int fd = Connect(t->GetListenAddress());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.modeZ ? Deflate(data) : data);
    // The close is the client's end-of-file mark; until then the transfer has to expect more data.
    close(fd);
    EXPECT_EQ(m_owner->WaitCode(), 226) << platform::text::ToUtf8(m_owner->Text());
    const std::string expected = c.restart > 0 ? prefix.substr(0, static_cast<size_t>(c.restart)) + data : data;
    const std::string stored = ReadFile(name);
    EXPECT_TRUE(stored == expected) << "stored " << stored.size() << " bytes, expected " << expected.size();
    // Counts only what this transfer received, without the kept part, while the CRC below covers
    // the whole file. For the resumed case that is 200000 bytes against 205000.
    EXPECT_EQ(m_owner->First().bytes, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(m_owner->First().uploadComplete);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(expected.data()), static_cast<uInt>(expected.size())));
    EXPECT_EQ(m_owner->First().crc, crc);
  }
  m_settings.USE_UPLOAD_CAP = false;
}

TEST_F(DataTransferTest, ResumedUploadContinuesTheCRCOfTheKeptPart) {
  const std::string first = RandomBytes(4000, 3), second = RandomBytes(3000, 4);
  WriteFile("resume", first);
  // The sidecar holds the register before the final inversion.
  const uint32_t reg = ~static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(first.data()), 4000));
  // The sidecar is named after the target with .crc32 added, and holds the four bytes of the
  // register in the host's byte order.
  std::ofstream(m_dir + "/resume.crc32", std::ios::binary).write(reinterpret_cast<const char*>(&reg), 4);
  // The file now goes on past the offset, so the CRC must take in the 4000 kept bytes and the 3000
  // new ones but nothing of the old tail.
  WriteFile("resume", first + "tail beyond the offset");
  CFTPDataTransfer* t = Make(kTransferPassive);
  t->SetTransferInfo(kTransferReceive, PathOf("resume"), 0, 4000, nullptr);
  t->SetComputeCRC(true);
  ASSERT_TRUE(t->OpenDataConnection());
  const int fd = Connect(t->GetListenAddress());
  SendAll(fd, second);
  close(fd);
  ASSERT_EQ(m_owner->WaitCode(), 226);
  const std::string all = first + second;
  EXPECT_EQ(m_owner->First().crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(all.data()), 7000)));
}

TEST_F(DataTransferTest, ResumedUploadReadsItsCRCFromTheFileNotFromASidecar) {
  // A sidecar that does not describe the file (stale, or uploaded under that name) must not
  // decide the CRC of the resumed upload.
  const std::string kept = RandomBytes(4000, 5), rest = RandomBytes(3000, 6);
  WriteFile("stale", kept);
  // In the test above the sidecar agrees with the file, so its result would be right from either
  // source. This value agrees with nothing, and a CRC continued from it would not match the one
  // over the 7000 bytes.
  const uint32_t bogus = 0x12345678u;
  std::ofstream(m_dir + "/stale.crc32", std::ios::binary).write(reinterpret_cast<const char*>(&bogus), 4);
  CFTPDataTransfer* t = Make(kTransferPassive);
  t->SetTransferInfo(kTransferReceive, PathOf("stale"), 0, 4000, nullptr);
  t->SetComputeCRC(true);
  ASSERT_TRUE(t->OpenDataConnection());
  const int fd = Connect(t->GetListenAddress());
  SendAll(fd, rest);
  close(fd);
  ASSERT_EQ(m_owner->WaitCode(), 226);
  const std::string all = kept + rest;
  EXPECT_EQ(m_owner->First().crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(all.data()), 7000)));
}

TEST_F(DataTransferTest, AnUploadWithARenameTargetEndsUnderThatName) {
  CFTPDataTransfer* t = Make(kTransferPassive);
  EXPECT_EQ(t->GetTransferStatus(), L"No Transfer in progress");
  t->SetTransferInfo(kTransferReceive, PathOf("partial"), 0, 0, nullptr);
  ASSERT_TRUE(t->OpenDataConnection());
  const int fd = Connect(t->GetListenAddress());
  const std::string data = RandomBytes(70000, 12);
  SendAll(fd, data.substr(0, 1000));
  // Once these bytes are counted the upload is running under its first name. Without the wait the
  // target could be set before any data had arrived, and a change in mid-transfer would go
  // untested.
  ASSERT_TRUE(Eventually([&] { return t->GetBytesTransferred() == 1000; }));
  t->SetRenameOnCompletion(PathOf("final"));
  SendAll(fd, data.substr(1000));
  close(fd);
  ASSERT_EQ(m_owner->WaitCode(), 226);
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/partial"));
  EXPECT_TRUE(ReadFile("final") == data);
}

TEST_F(DataTransferTest, APassiveConnectionFromAnotherAddressEndsTheTransferWith425) {
  const std::string data = RandomBytes(100000, 5);
  WriteFile("fxp", data);
  TestUser user;
  user.ENABLE_BLOCK_FXP = 1;
  CFTPDataTransfer* t = Make(kTransferPassive, &user);
  t->SetTransferInfo(kTransferSend, PathOf("fxp"), 0, 0, nullptr);
  ASSERT_TRUE(t->OpenDataConnection());
  const int stranger = Connect(t->GetListenAddress(), "127.0.0.2");
  // The kernel completes the handshake from the listen queue, so connecting succeeds even for a
  // peer that the transfer then turns away.
  ASSERT_GE(stranger, 0);
  EXPECT_EQ(ReadAll(stranger), "") << "a third address received file data";
  close(stranger);
  EXPECT_EQ(m_owner->WaitCode(), 425);
  EXPECT_EQ(m_owner->Text(),
            L"Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked [REF: 0BFA456B50B3]");
}

TEST_F(DataTransferTest, PassivePortsComeFromTheRangeAndAFullRangeIsAnError) {
  m_settings.USE_DATAPORT_RANGE = true;
  // The range is a run of ports the kernel has just found free; another process may still take
  // one of them before the transfers bind, and then the run is chosen again.
  for (int attempt = 1;; ++attempt) {
    const uint16_t first = FreePortRun(3);
    ASSERT_NE(first, 0) << "no run of three free ports was found";
    m_settings.MIN_DATAPORT = first;
    m_settings.MAX_DATAPORT = static_cast<uint16_t>(first + 2);
    const std::set<uint16_t> range{first, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2)};
    DetachedOnExit held;
    std::set<uint16_t> ports;
    bool taken = false;
    try {
      for (int i = 0; i < 3; ++i) {
        CFTPDataTransfer* t = held.Add(Make(kTransferPassive));
        // The listener is bound by the constructor, so the port is known before the file is set or
        // the connection opened.
        ports.insert(t->GetListenAddress().Port());
      }
    } catch (const CBlockingSocketEngineException&) {
      // Only a port of the range that someone else now holds excuses the failure.
      for (uint16_t p : range)
        if (!ports.count(p) && !PortFree(p)) taken = true;
      // The ports that were not handed out are all still free, so the search missed one of them
      // and the test has to fail.
      if (!taken) throw;
    }
    if (taken) {
      ASSERT_LT(attempt, 5) << "the free ports kept being taken by other processes";
      // Leaving the iteration destroys held, which detaches this attempt's transfers before
      // another run of ports is chosen.
      continue;
    }
    EXPECT_EQ(ports, range) << "the free ports of the range were not all found";
    // Every port is held now: no listener can be made, and nothing is announced.
    CFTPDataTransfer* extra = nullptr;
    EXPECT_THROW(extra = Make(kTransferPassive), CBlockingSocketEngineException);
    // A constructor that throws leaves extra null. Only when the expected exception did not come
    // is there a transfer to detach.
    if (extra != nullptr) held.Add(extra);
    break;
  }
}

TEST_F(DataTransferTest, NoClientWithinTheTimeOutEndsWith425) {
  m_settings.DATA_CONNECTION_TIMEOUT = 1;
  CFTPDataTransfer* t = Make(kTransferPassive);
  // No file of this name is written; the transfer ends for want of a client before that could
  // matter.
  t->SetTransferInfo(kTransferSend, PathOf("none"), 0, 0, nullptr);
  // True means that the wait for a client has begun, not that one has connected. The timeout
  // arrives later, as a report to the owner.
  ASSERT_TRUE(t->OpenDataConnection());
  EXPECT_EQ(m_owner->WaitCode(), 425);
  EXPECT_EQ(m_owner->Text(),
            L"Timeout occurred while waiting for PASV connection to be established [REF: 90D7D8D9494D]");
}

TEST_F(DataTransferTest, ActiveModeConnectsOnlyToAllowedPorts) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Here the transfer is the side that connects, so the listener must be ready before
  // OpenDataConnection; the queue holds the connection until accept.
  listen(listener, 4);
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the port the kernel chose has to be read back.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const CSocketAddress port(a);
  TestUser user;
  user.ENABLE_BLOCK_FXP = 1;
  struct Refusal {
    CSocketAddress address;
    const wchar_t* text;
  } refusals[] = {
      {CSocketAddress(L"127.0.0.2", port.Port()),
       L"Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked"},
      {CSocketAddress(L"127.0.0.1", 21), L"Connection to User-PI system port [21] denied"},
      {CSocketAddress(L"127.0.0.1", 20), L"Connection to User-PI system port [20] denied"},
  };
  for (const Refusal& r : refusals) {
    CFTPDataTransfer* t = Make(kTransferActive, &user);
    t->SetTransferInfo(kTransferSend, PathOf("x"), 0, 0, &r.address);
    // The refusal is known within the call: it returns false, and the text has no REF suffix,
    // unlike those that arrive with a report.
    EXPECT_FALSE(t->OpenDataConnection());
    EXPECT_EQ(t->GetErrorMessage(), r.text);
    // A refused transfer does not report and so does not end by itself. Left attached, it would
    // keep TearDown waiting until its limit.
    t->Detach();
  }
  const std::string data = RandomBytes(500000, 11);
  WriteFile("active", data);
  CFTPDataTransfer* t = Make(kTransferActive, &user);
  t->SetTransferInfo(kTransferSend, PathOf("active"), 0, 0, &port);
  ASSERT_TRUE(t->OpenDataConnection());
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_TRUE(ReadAll(fd) == data);
  close(fd);
  close(listener);
  EXPECT_EQ(m_owner->WaitCode(), 226);
  // All four transfers share this owner, so a count of one means that only the allowed one
  // reported.
  EXPECT_EQ(m_owner->Count(), 1u) << "refused transfers must not report";
}

TEST_F(DataTransferTest, AbortEndsARunningUploadOnceAndDetachReportsNothing) {
  CFTPDataTransfer* t = Make(kTransferPassive);
  t->SetTransferInfo(kTransferReceive, PathOf("aborted"), 0, 0, nullptr);
  ASSERT_TRUE(t->OpenDataConnection());
  const int fd = Connect(t->GetListenAddress());
  SendAll(fd, RandomBytes(10000, 2));
  // Makes certain that the upload is running and has stored data, so the abort does not strike a
  // transfer still waiting for its client.
  ASSERT_TRUE(Eventually([&] { return t->GetBytesTransferred() == 10000; }));
  t->Abort();
  t->Abort();
  EXPECT_EQ(m_owner->WaitCode(), 426);
  EXPECT_EQ(m_owner->Text(), L"Abort initiated by control connection [REF: D0162B0CF6D6]");
  EXPECT_FALSE(m_owner->First().uploadComplete);
  close(fd);

  // A new owner keeps the 426 of the aborted transfer from being taken for a report of the
  // detached one.
  auto quiet = std::make_shared<FakeOwner>();
  m_owner = quiet;
  CFTPDataTransfer* d = Make(kTransferPassive);
  d->SetTransferInfo(kTransferReceive, PathOf("detached"), 0, 0, nullptr);
  ASSERT_TRUE(d->OpenDataConnection());
  d->Detach();
  // Waits a full second for a report that must not come; 0 is WaitCode's answer for none.
  EXPECT_EQ(quiet->WaitCode(1), 0) << "a detached transfer reported to its session";
}

TEST_F(DataTransferTest, CompletionRacesReportOnce) {
  CFTPDataTransfer* t = Make(kTransferPassive);
  t->SetTransferInfo(kTransferReceive, PathOf("race"), 0, 0, nullptr);
  ASSERT_TRUE(t->OpenDataConnection());
  std::vector<std::thread> threads;
  // Holds the threads back until all eight exist, so that their calls fall close together.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Four threads pass 426 and four pass 425. Either code may win, so the check below asks only
      // for one that is not 0.
      t->NotifyCompletion(i % 2 ? 426 : 425);
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_NE(m_owner->WaitCode(), 0);
  // Gives a late second report time to arrive before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_owner->Count(), 1u);
}

TEST_F(DataTransferTest, UploadsStopAtTheQuotaAndTheTransferLimitByFileBytes) {
  struct Case {
    const char* name;
    int32_t limitType;
    bool modeZ;
    bool waived;
    int32_t code;
    int32_t reason;
  } cases[] = {
      {"disk quota", 0, false, false, 426, kFailureDiskQuota},
      {"disk quota, counted after inflating", 0, true, false, 426, kFailureDiskQuota},
      {"disk quota waived by the script", 0, false, true, 226, 0},
      {"transfer limit", 1, false, false, 426, kFailureTransferLimit},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner = std::make_shared<FakeOwner>();
    m_owner->quotaWaived = c.waived;
    TestUser user;
    user.AddLimit(c.limitType, 1, 1000);  // 1000 KB
    const std::string name = "quota" + std::to_string(n++);
    CFTPDataTransfer* t = Make(kTransferPassive, &user);
    t->SetTransferInfo(kTransferReceive, PathOf(name), 0, 0, nullptr);
    t->SetModeZ(c.modeZ, -1);
    ASSERT_TRUE(t->OpenDataConnection());
    const int fd = Connect(t->GetListenAddress());
    // 3 MB of zeros: 3 KB on the wire under MODE Z, still 3 MB of file.
    const std::string data(3u << 20, '\0');
    // Sent from a thread of its own: a transfer that stops reading at a limit can leave send
    // blocked, and the test must meanwhile get to WaitCode.
    std::thread sender([&] {
      SendAll(fd, c.modeZ ? Deflate(data) : data);
      // Closes only the sending half, which marks the end of the upload. The descriptor stays open
      // until the main thread has joined and closes it.
      shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(m_owner->WaitCode(), c.code) << platform::text::ToUtf8(m_owner->Text());
    sender.join();
    close(fd);
    EXPECT_EQ(m_owner->First().reason, c.reason);
    const auto stored = std::filesystem::file_size(m_dir + "/" + name);
    if (c.reason == kFailureDiskQuota) {
      // The disk quota leaves less than its 1024000 bytes in the file, unlike the one-transfer
      // limit below, which keeps the last part of a KB as well.
      EXPECT_LT(stored, 1000u * 1024u);
    }
    if (c.reason == kFailureTransferLimit) {
      // The limit is compared in whole KB: 1024000 + 1023 = 1025023 bytes still divide down to
      // 1000, and one byte more would make 1001.
      EXPECT_EQ(stored, 1000u * 1024u + 1023u) << "under the one-transfer ceiling exactly what fits is kept";
    }
    EXPECT_EQ(m_owner->First().uploadComplete, c.code == 226);
  }
}

TEST_F(DataTransferTest, AProtectedTransferNeverFallsBackToClearText) {
  // Serves both directions, as the source of the download and as the existing target of the
  // upload.
  WriteFile("secret", RandomBytes(50000, 8));
  for (int32_t direction : {kTransferSend, kTransferReceive}) {
    m_owner = std::make_shared<FakeOwner>();
    CFTPDataTransfer* t = Make(kTransferPassive);
    t->SetTransferInfo(direction, PathOf("secret"), 0, 0, nullptr);
    t->SetProtectionLevel(4);
    ASSERT_TRUE(t->OpenDataConnection());
    // A plain socket that does not begin a TLS handshake, so the protection asked for cannot be
    // set up.
    const int fd = Connect(t->GetListenAddress());
    if (direction == kTransferReceive) SendAll(fd, "plain text that must not be stored");
    EXPECT_EQ(m_owner->WaitCode(), 522);
    EXPECT_EQ(ReadAll(fd), "");
    close(fd);
  }
  // An upload from offset 0 replaces the old content, so the unchanged size shows that the file
  // was not opened for writing before the protection was in place.
  EXPECT_EQ(ReadFile("secret").size(), 50000u) << "a protected upload touched the file";
}

TEST_F(DataTransferTest, DownloadsStopAtTheOneTransferCeilingOfFileBytes) {
  struct Case {
    const char* name;
    bool modeZ;
    bool capped;
  } cases[] = {{"zero copy", false, false}, {"MODE Z", true, false}, {"capped", false, true}};
  const std::string data = RandomBytes(1u << 20, 77);
  WriteFile("limited", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_owner = std::make_shared<FakeOwner>();
    m_settings.USE_BANDWIDTH_CAP = c.capped;
    m_settings.BANDWIDTH_CAP = 12000;
    TestUser user;
    user.AddLimit(1, 0, 100);  // 100 KB a transfer
    CFTPDataTransfer* t = Make(kTransferPassive, &user);
    t->SetTransferInfo(kTransferSend, PathOf("limited"), 0, 0, nullptr);
    t->SetModeZ(c.modeZ, -1);
    ASSERT_TRUE(t->OpenDataConnection());
    const int fd = Connect(t->GetListenAddress());
    std::string got = ReadAll(fd);
    close(fd);
    if (c.modeZ) got = Inflate(got);
    // A download stopped by the limit ends with 425, where an upload stopped by it ends with 426.
    EXPECT_EQ(m_owner->WaitCode(), 425);
    EXPECT_EQ(m_owner->First().reason, kFailureTransferLimit);
    EXPECT_EQ(m_owner->Text(),
              L"Transfer Limit Exceeded. Limit=[100 KB] Transferred=[100 KB] [REF: 7A49AF11-D2E9]\r\n");
    // That is 103423 bytes, the most that still counts as 100 whole KB, which is also the figure
    // in the text above.
    EXPECT_TRUE(got == data.substr(0, 100 * 1024 + 1023)) << "got " << got.size() << " bytes";
  }
  m_settings.USE_BANDWIDTH_CAP = false;
}

// A released transfer whose counts keep it alive is given an abort pass every collection, long
// after its socket waits were released and their records freed: no pass may reach a record it
// gave up, so a transfer keeps no wait once its clean-up has run.
std::atomic<std::time_t> g_collectorNow{0};
// SetClock is given a plain function, so the time it answers is kept in a global that the test
// moves forward by hand.
std::time_t CollectorClock() { return g_collectorNow.load(); }

TEST_F(DataTransferTest, AbortPassesLongAfterCleanUpTouchNoReleasedWait) {
  // The client in this test does not read. Once the socket buffers are full the download stands
  // still, so that it is still unfinished when it is detached.
  WriteFile("stalled", RandomBytes(8u << 20, 19));
  CFTPDataTransfer* t = Make(kTransferPassive);
  t->SetTransferInfo(kTransferSend, PathOf("stalled"), 0, 0, nullptr);
  ASSERT_TRUE(t->OpenDataConnection());
  const int fd = Connect(t->GetListenAddress());
  ASSERT_GE(fd, 0);
  // Connected: the close wait watches the data socket.
  ASSERT_TRUE(Eventually([&] { return t->WaitSlot(CSocketEventWait::kClose) != nullptr; }));
  // Kept as an address only. The record is freed further down, and after that the pointer is
  // compared by Contains but not followed.
  CSocketEventWait* closeWait = t->WaitSlot(CSocketEventWait::kClose);
  {
    // Held as an outstanding call would hold it: released, yet not deleted.
    CEngineUseGuard held(t);
    // The guard above keeps the object in being, so t may still be used after this call although
    // the transfer has been released.
    t->Detach();
    ASSERT_TRUE(Eventually([&] { return !m_registry->GetEventSource(t); })) << "the clean-up never ran";
    EXPECT_EQ(t->WaitSlot(CSocketEventWait::kClose), nullptr);
    EXPECT_EQ(t->WaitSlot(CSocketEventWait::kAccept), nullptr);
    // The collector frees the released records once their delay has passed.
    g_collectorNow = std::time(nullptr);
    CTimedDestruction::SetClock(CollectorClock);
    // The records were released no later than the time just read, so one second past the delay
    // makes them due without a real wait.
    g_collectorNow += CTimedDestruction::kDelaySeconds + 1;
    CTimedDestruction::GetSingleton()->RunGC();
    CTimedDestruction::SetClock(nullptr);
    // Shows that the record is really gone. If it were still held, the passes below could reach it
    // without any sign of trouble.
    EXPECT_FALSE(CTimedDestruction::GetSingleton()->Contains(closeWait));
    // The registry's passes over the released object.
    t->AbortPendingOperations();
    t->AbortPendingOperations();
  }
  close(fd);
}

}  // namespace
}  // namespace halyard
