/*
 * Tests the TLS context end to end against a hand-driven peer that sits directly on the platform's
 * TLS session, covering handshake, record layer and closing. One set of certificates and one store
 * serve the whole suite; a test builds a context from its own settings and mostly joins it to a
 * Peer over a LoopbackPair. Socket handshakes block, so the peer's half runs on a second thread,
 * while the stepwise ones swap strings in memory. Once established, records must be decrypted in
 * the order they were encrypted, because TLS binds each record to its sequence number.
 */
#include "halyard/tls/security_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "halyard/engine/blocking_socket_engine.h"
#include "platform/tls/tests/test_certificates.h"
#include "platform/tls/tls.h"

namespace halyard {
namespace {

namespace tls = platform::tls;

// Answers the thumbprint in the form the settings take, computed from the first certificate in the
// file. A file without a certificate gives an empty text instead of a crash.
std::wstring ThumbprintOf(const tls_test::TestCertificates& certs, const std::string& name) {
  auto list = tls::Certificate::LoadFile(certs.Dir() + "/" + name + ".pem");
  return list.empty() ? std::wstring() : tls::EncodeThumbprint(list.at(0)->Sha1());
}

// A connected loopback pair: the context's side as a blocking socket engine, the peer's as a
// plain descriptor.
struct LoopbackPair {
  CBlockingSocketEngine server;
  int peer = -1;

  // One thread can do both ends: the kernel completes the connect from the listen backlog, so it
  // returns before Accept is called.
  LoopbackPair() {
    CBlockingSocketEngine listener;
    listener.Create();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener.Bind(reinterpret_cast<sockaddr*>(&a), sizeof a);
    listener.Listen(1);
    // The port was left at 0, so the kernel chose a free one at Bind. This call writes the chosen
    // port back into `a`, which the connect below depends on.
    listener.GetSockName(reinterpret_cast<sockaddr*>(&a));
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in from{};
    EXPECT_TRUE(listener.Accept(server, reinterpret_cast<sockaddr*>(&from)));
    listener.Close();
  }
  // The pair owns the descriptor; a Peer only borrows it. Declare the pair before its Peer, so
  // that the Peer goes first.
  ~LoopbackPair() {
    if (peer >= 0) ::close(peer);
  }
};

// The far end of a connection, driven by hand so that the tests choose how bytes are cut.
class Peer {
 public:
  Peer(int fd, std::shared_ptr<tls::Credentials> credentials) : fd_(fd), session_(std::move(credentials)) {}

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL keeps a connection closed by
  // the context from killing the test process with SIGPIPE. A failed send is not reported here;
  // the caller notices it when the expected answer stays away.
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // What arrives within the time (empty when nothing or the end).
  std::string Read(int timeoutMs = 5000) {
    // Timeout, poll error, receive error and end of stream all come back as an empty string, so
    // callers can't tell them apart. A single recv follows, and its bytes may end in the middle of
    // a record.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  // The client side of a handshake. The hello may leave in two writes; `withFinished` rides
  // in the same write as the last handshake message.
  bool ClientHandshake(bool splitHello = false, const std::string& withFinished = "") {
    std::string out;
    // Without input the client's first step only produces its hello.
    tls::Status st = session_.Handshake(nullptr, 0, out);
    if (splitHello) {
      // Forty bytes reach past the 5-byte record header but not to the end of the hello, so the
      // context sees a header whose record is unfinished. The pause makes it likely that the two
      // pieces arrive in separate receives.
      Write(out.substr(0, 40));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Write(out.substr(40));
    } else {
      Write(out);
    }
    while (st != tls::Status::kOk) {
      std::string in = Read();
      if (in.empty()) return false;
      out.clear();
      st = session_.Handshake(in.data(), in.size(), out);
      if (st == tls::Status::kError) {
        // On failure `out` may hold an alert, which still has to leave so that the other end
        // learns the reason.
        Write(out);
        return false;
      }
      // In TLS 1.3 the client's last step yields its Finished message and at once allows
      // application data. Appending the records to the same string puts both into one write, so
      // the context can receive them together.
      if (st == tls::Status::kOk && !withFinished.empty()) out += Records(withFinished);
      Write(out);
    }
    return true;
  }

  // The server side of a handshake.
  bool ServerHandshake() {
    // The server speaks second: the starting value only gets the loop to its first Read, which
    // waits for the client's hello.
    tls::Status st = tls::Status::kIncompleteMessage;
    while (st != tls::Status::kOk) {
      std::string in = Read();
      if (in.empty()) return false;
      std::string out;
      st = session_.Handshake(in.data(), in.size(), out);
      // Written before the error check, so that an alert goes out on failure too.
      Write(out);
      if (st == tls::Status::kError) return false;
    }
    return true;
  }

  std::string Records(const std::string& plain) {
    std::string out;
    session_.Encrypt(plain.data(), plain.size(), &out);
    return out;
  }
  // Only produces the bytes. The test decides whether they travel alone or behind other records.
  std::string CloseNotify() {
    std::string out;
    session_.Shutdown(out);
    return out;
  }
  // Decrypts what arrives until `count` bytes of plain text came or the time is up.
  std::string ReadPlain(size_t count, bool* closed = nullptr) {
    // Reads in slices of 200 ms, so the overall limit of 5 seconds is looked at even while nothing
    // arrives. Decrypt appends to `plain`, which is how the count is reached over several reads. A
    // close or an error returns what came so far, and the caller's comparison then fails on the
    // short text. `closed` is written only when a close was seen, so the caller must set it to
    // false first.
    std::string plain;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (plain.size() < count && std::chrono::steady_clock::now() < end) {
      std::string in = Read(200);
      if (in.empty()) continue;
      tls::Status st = session_.Decrypt(in.data(), in.size(), plain);
      if (st == tls::Status::kClosed) {
        if (closed) *closed = true;
        break;
      }
      if (st == tls::Status::kError) break;
    }
    return plain;
  }
  tls::Session& Session() { return session_; }

 private:
  int fd_;
  tls::Session session_;
};

// Shares one certificate set among the tests, because GoogleTest creates a new fixture object for
// each test and only static members outlast it. The store folder is a global setting of the
// platform layer, so SetUp sets it before each test and TearDown resets it.
class SecurityContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tls_test::TestCertificates();
    // The first list goes to the MY store, the second to ROOT. The root called "other" is left out
    // on purpose of the trusted ones: "otherclient" fails the chain check until a test adds that
    // root.
    store_ = certs_->MakeStore("store", {"server", "client", "otherclient", "clientonly", "self"}, {"ca"});
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { tls::SetStoreFolder(store_); }
  void TearDown() override { tls::SetStoreFolder(""); }

  // The settings are built by hand, so no running server is needed. The certificate is "server" in
  // both roles, since a client-side context loads it as well.
  static CSecuritySettings Settings(int verification = 0, const std::wstring& issuer = L"") {
    CSecuritySettings s;
    s.strServerCert = ThumbprintOf(*certs_, "server");
    s.nCertificateVerification = verification;
    s.strIssuerCert = issuer;
    return s;
  }

  // With no name the certificate stays null and the client has none to present. With a name, the
  // file serves only to learn the thumbprint; the certificate itself comes from the MY store, so
  // the name must be one that SetUpTestSuite put there.
  static std::shared_ptr<tls::Credentials> ClientCredentials(const std::string& name = "") {
    std::shared_ptr<tls::Certificate> cert;
    uint32_t error = 0;
    if (!name.empty()) {
      auto list = tls::Certificate::LoadFile(certs_->Dir() + "/" + name + ".pem");
      cert = tls::Certificate::Find("MY", list.at(0)->Sha1(), &error);
    }
    tls::CredentialOptions o;
    o.client = true;
    return tls::Credentials::Acquire(cert, o, &error);
  }

  static std::shared_ptr<tls::Credentials> ServerCredentials(const std::string& name) {
    auto list = tls::Certificate::LoadFile(certs_->Dir() + "/" + name + ".pem");
    uint32_t error = 0;
    auto cert = tls::Certificate::Find("MY", list.at(0)->Sha1(), &error);
    return tls::Credentials::Acquire(cert, {}, &error);
  }

  // A context with its certificate and credentials loaded, ready for a handshake.
  static std::unique_ptr<CSecurityContext> Prepared(const CSecuritySettings& settings, bool clientSide = false) {
    auto ctx = std::make_unique<CSecurityContext>(settings);
    // The order matters: the credentials are acquired for the certificate loaded just before.
    ctx->LoadCertificate();
    ctx->LoadCredentials(clientSide);
    return ctx;
  }

  // A server context established with the peer (a client with the given certificate).
  std::unique_ptr<CSecurityContext> Establish(LoopbackPair& pair, Peer& peer, const CSecuritySettings& settings,
                                              bool splitHello = false, const std::string& withFinished = "") {
    auto ctx = Prepared(settings);
    // Each end waits for the other's messages, so they can't share a thread. Should
    // ServerHandshake throw, the destructor of the std::async future still waits for the peer,
    // which keeps the captured references valid until its thread is done.
    auto client = std::async(std::launch::async, [&] { return peer.ClientHandshake(splitHello, withFinished); });
    ctx->ServerHandshake(pair.server);
    EXPECT_TRUE(client.get());
    return ctx;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; the static helpers of the fixture
  // may be used only between the two.
  static tls_test::TestCertificates* certs_;
  static std::string store_;
};

tls_test::TestCertificates* SecurityContextTest::certs_ = nullptr;
std::string SecurityContextTest::store_;

// Copies by length, so zero bytes in the plain text survive and the result outlives a temporary
// buffer.
std::string Text(const CByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getBytes()), size_t(b.getLength()));
}

// An empty thumbprint is reported as a text with status 0, while one that matches nothing in MY
// and one that isn't Base64 both give kCryptENotFound with its system text.
TEST_F(SecurityContextTest, LoadCertificateNamesWhatIsWrong) {
  struct Case {
    std::wstring thumbprint;
    std::wstring text;
    uint32_t status;
  } cases[] = {
      {L"", L"Server Certificate String is Empty", 0},
      {ThumbprintOf(*certs_, "ca"), L"", kCryptENotFound},  // in ROOT, not in MY
      {L"not*base64", L"", kCryptENotFound},
  };
  for (const auto& c : cases) {
    CSecuritySettings s = Settings();
    s.strServerCert = c.thumbprint;
    CSecurityContext ctx(s);
    try {
      ctx.LoadCertificate();
      ADD_FAILURE() << "no exception";
    } catch (const CSecurityContextException& e) {
      EXPECT_EQ(e.GetStatus(), c.status);
      if (!c.text.empty()) {
        EXPECT_EQ(e.GetErrorMessage(), c.text);
      } else EXPECT_EQ(e.GetErrorMessage(), L"Cannot find object or property.");
    }
  }
  // The thumbprint with its padding names the same certificate.
  CSecuritySettings padded = Settings();
  // The 20 bytes of a SHA-1 make 27 Base64 characters and a single "=", so one sign is the
  // complete padding.
  padded.strServerCert += L"=";
  CSecurityContext ctx(padded);
  EXPECT_NO_THROW(ctx.LoadCertificate());
}

// Runs the stepwise handshake of the context against an in-memory peer, handing the context the
// peer's bytes in pieces of `piece` bytes; true once both ends are done.
bool StepwiseHandshake(CSecurityContext& ctx, tls::Session& peer, size_t piece) {
  // Each string is one direction of the wire: the receiving end consumes it, and it is cleared
  // before new bytes are gathered.
  std::string toPeer, toContext;
  ctx.BeginHandshake(toPeer);
  bool contextDone = false, peerDone = false;
  // The limit of 50 rounds turns a handshake that makes no progress into a failed test instead of
  // an endless loop.
  for (int round = 0; round < 50 && !(contextDone && peerDone); ++round) {
    if (!peerDone) {
      const tls::Status st = peer.Handshake(toPeer.data(), toPeer.size(), toContext);
      toPeer.clear();
      if (st == tls::Status::kError) return false;
      peerDone = st == tls::Status::kOk;
    }
    // The last piece may be shorter: 20 bytes in pieces of 7 are handed over as 7, 7 and 6.
    // Answers from all the pieces collect in `toPeer` and go to the peer in the next round.
    // Delivery stops as soon as the context is done.
    for (size_t at = 0; at < toContext.size() && !contextDone; at += piece)
      contextDone = ctx.ContinueHandshake(toContext.data() + at, std::min(piece, toContext.size() - at), toPeer);
    toContext.clear();
  }
  // What the context still owes the peer (its last flight) completes the peer.
  if (!toPeer.empty() && !peerDone)
    peerDone = peer.Handshake(toPeer.data(), toPeer.size(), toContext) == tls::Status::kOk;
  return contextDone && peerDone;
}

TEST_F(SecurityContextTest, StepwiseHandshakeNeedsNoSocketOnEitherSide) {
  // Pieces of 7 bytes cut records just behind their 5-byte header, so ContinueHandshake must keep
  // fragments over many calls. Pieces of 65536 bytes hand over a whole flight at once.
  for (size_t piece : {size_t{7}, size_t{1 << 16}}) {
    // The server side against a client, then the client side against a server.
    auto server = Prepared(Settings());
    tls::Session client(ClientCredentials());
    ASSERT_TRUE(StepwiseHandshake(*server, client, piece)) << piece;
    EXPECT_TRUE(server->IsEstablished());
    std::string records;
    // A record made by the peer and opened by the context shows that both ends derived the same
    // keys, which the established flag alone wouldn't.
    ASSERT_EQ(client.Encrypt("NOOP\r\n", 6, &records), tls::Status::kOk);
    int status = 0;
    EXPECT_EQ(Text(server->DecryptMessage(records.data(), static_cast<int32_t>(records.size()), status)), "NOOP\r\n");
    EXPECT_EQ(status, kDecryptData);

    auto asClient = Prepared(Settings(), true);
    tls::Session serverPeer(ServerCredentials("server"));
    ASSERT_TRUE(StepwiseHandshake(*asClient, serverPeer, piece)) << piece;
    EXPECT_TRUE(asClient->IsEstablished());
  }
}

TEST_F(SecurityContextTest, StepwiseHandshakeFailsWithTheLibrarysReason) {
  auto ctx = Prepared(Settings());
  std::string out;
  ctx->BeginHandshake(out);
  EXPECT_TRUE(out.empty());  // the server waits for the client's hello
  // The first bytes of this text are taken for a TLS record header, in which two letters stand
  // where the version belongs; hence the library's message below.
  const std::string nonsense = "this is no TLS handshake\r\n";
  try {
    ctx->ContinueHandshake(nonsense.data(), nonsense.size(), out);
    ADD_FAILURE() << "no exception";
  } catch (const CSecurityContextException& e) {
    EXPECT_NE(e.GetStatus(), 0u);
    EXPECT_EQ(e.GetErrorMessage(), L"wrong version number");
  }
  EXPECT_FALSE(ctx->IsEstablished());
  // A peer that closes its side ends the handshake too.
  auto other = Prepared(Settings());
  // A second context is used because the first has already failed. A call with no bytes stands for
  // the peer's end of stream.
  other->BeginHandshake(out);
  EXPECT_THROW(other->ContinueHandshake(nullptr, 0, out), CSecurityContextException);
}

TEST_F(SecurityContextTest, HandshakeCompletesWhenTheHelloArrivesInTwoPieces) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings(), true);
  EXPECT_TRUE(ctx->IsEstablished());
  EXPECT_EQ(ctx->GetProtocol(), L"Transport Layer Security 1.3 server-side");
  EXPECT_NE(ctx->GetCipher(), L"Unknown Cipher");
  EXPECT_NE(ctx->GetHash(), L"Unknown Hash");
  EXPECT_EQ(ctx->GetExchange(), L"Ephemeral elliptic curve Diffie-Hellman key exchange");
  EXPECT_GE(ctx->GetConnectionInfo().dwCipherStrength, 128u);
  // 16384 is 2 to the power of 14, the most plain text TLS allows in one record.
  EXPECT_EQ(ctx->GetMaximumMessage(), 16384u);
}

TEST_F(SecurityContextTest, TheCommandSentWithTheLastHandshakeMessageIsKept) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings(), false, "USER anna\r\n");
  // The bytes may still be on their way when the handshake ends.
  std::string plain;
  // Starts at a value outside the kDecrypt constants, so the check at the end proves that
  // DecryptMessage set it.
  int status = -1;
  for (int i = 0; i < 50 && plain.empty(); ++i) {
    // Kept bytes must be asked for first. If the command came in the same receive as the Finished
    // message, it already lies in the context, and a Receive would wait for bytes that are not
    // coming.
    if (!ctx->HasBufferedInput()) {
      char buf[4096];
      int n = pair.server.Receive(buf, sizeof buf, 5);
      plain += Text(ctx->DecryptMessage(buf, n, status));
    } else {
      plain += Text(ctx->DecryptMessage(nullptr, 0, status));
    }
  }
  EXPECT_EQ(plain, "USER anna\r\n");
  EXPECT_EQ(status, kDecryptData);
}

TEST_F(SecurityContextTest, DecryptsWhatArrivesTogetherOrApart) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings());
  const std::string one = peer.Records("NOOP\r\n"), two = peer.Records("PWD\r\n");
  const std::string both = one + two;
  int status = -1;

  // Two records in one read: the plain text of both.
  CByteBuffer b = ctx->DecryptMessage(both.data(), int32_t(both.size()), status);
  EXPECT_EQ(Text(b), "NOOP\r\nPWD\r\n");
  EXPECT_EQ(status, kDecryptData);

  // A record split across reads: nothing, then all of it.
  const std::string three = peer.Records("SYST\r\n");
  // Three bytes are less than the 5-byte record header, so not even the record's length is known
  // yet. The context has to keep them, as the next call passes only the remainder.
  b = ctx->DecryptMessage(three.data(), 3, status);
  EXPECT_EQ(b.getLength(), 0);
  EXPECT_EQ(status, kDecryptIncomplete);
  b = ctx->DecryptMessage(three.data() + 3, int32_t(three.size() - 3), status);
  EXPECT_EQ(Text(b), "SYST\r\n");
  EXPECT_EQ(status, kDecryptData);

  // Data and the close notification in one read.
  std::string last = peer.Records("QUIT\r\n");
  last += peer.CloseNotify();
  // Plain text and kDecryptClosed come from the same call: a caller must use the buffer before it
  // acts on the status, or the last command is lost.
  b = ctx->DecryptMessage(last.data(), int32_t(last.size()), status);
  EXPECT_EQ(Text(b), "QUIT\r\n");
  EXPECT_EQ(status, kDecryptClosed);
}

TEST_F(SecurityContextTest, ABareCloseEndsTheSession) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings());
  const std::string close = peer.CloseNotify();
  int status = -1;
  CByteBuffer b = ctx->DecryptMessage(close.data(), int32_t(close.size()), status);
  EXPECT_EQ(b.getLength(), 0);
  EXPECT_EQ(status, kDecryptClosed);
  ctx->ShutDown(pair.server);
  EXPECT_FALSE(ctx->IsEstablished());
  // Our own close notification reached the peer.
  bool closed = false;
  // Asks for one byte that will never come, so that ReadPlain keeps reading until it meets the
  // close notification. Records that carry no plain text are passed over on the way.
  peer.ReadPlain(1, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(SecurityContextTest, ABadRecordThrowsAndNothingIsDelivered) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings());
  std::string bad = peer.Records("RETR secret\r\n");
  // Changes a byte near the end and leaves the header with its length intact. The record therefore
  // still counts as complete, and the outcome must be an exception, not kDecryptIncomplete.
  bad[bad.size() - 2] ^= 0x55;
  int status = -1;
  EXPECT_THROW(ctx->DecryptMessage(bad.data(), int32_t(bad.size()), status), CSecurityContextException);
}

TEST_F(SecurityContextTest, EncryptsOneRecordPerMaximumMessage) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings());
  const uint32_t max = ctx->GetMaximumMessage();
  struct Case {
    uint32_t length;
    size_t chunks;
  } cases[] = {{1, 1}, {max, 1}, {max + 1, 2}, {3 * max, 3}};
  // With a maximum of 16384, the lengths 1 and 16384 fit one record, 16385 needs a second for its
  // last byte, and 49152 fills exactly three without an empty fourth.
  for (const auto& c : cases) {
    std::string data(c.length, '\0');
    // Seven is odd, so the pattern passes through all 256 byte values before it repeats; a lost or
    // shifted byte shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + c.length);
    CSecurityChunkMap chunks;
    int status = -1;
    ctx->EncryptMessage(data.data(), c.length, chunks, status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(chunks.size(), c.chunks) << c.length;
    std::string wire;
    int expected = 0;
    // The map iterates by ascending number, which is the sending order. Joining the blocks in
    // another order would make the peer's decryption fail.
    for (auto& [number, chunk] : chunks) {
      EXPECT_EQ(number, expected++);
      EXPECT_LE(chunk.nLength, ctx->GetHeaderSize() + max + ctx->GetTrailerSize());
      wire.append(chunk.pBuffer, chunk.nLength);
    }
    // The map does not free its blocks by itself. They were copied into `wire` and can go before
    // the sending starts.
    FreeSecurityChunks(chunks);
    peer.Write(std::string());
    // Sent from a second thread, because three full records may exceed what the socket buffers
    // hold: a send on this thread could then block with nobody reading.
    std::thread send([&] { pair.server.Send(wire.data(), int(wire.size()), 5); });
    EXPECT_EQ(peer.ReadPlain(data.size()), data);
    send.join();
  }
  // Nothing to encrypt leaves the map and the status as they were.
  CSecurityChunkMap chunks;
  int status = 7;
  ctx->EncryptMessage("x", 0, chunks, status);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(status, 7);
  // After the close notification nothing more is encrypted.
  ctx->CloseNotify(chunks);
  ASSERT_EQ(chunks.size(), 1u);
  FreeSecurityChunks(chunks);
  // An ended session is reported by status 0 and no chunks, not by an exception.
  ctx->EncryptMessage("x", 1, chunks, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(chunks.empty());
}

TEST_F(SecurityContextTest, EncryptsIntoTheCallersBufferBehindWhatItHolds) {
  LoopbackPair pair;
  Peer peer(pair.peer, ClientCredentials());
  auto ctx = Establish(pair, peer, Settings());
  const uint32_t max = ctx->GetMaximumMessage();
  // The last length is 16 * 16384 + 5 = 262149 bytes: sixteen full records and one of 5 bytes.
  for (uint32_t length : {1u, max, max + 1, 16 * max + 5}) {
    std::string data(length, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + length);
    // Records are appended: what the buffer held stays in front of them.
    std::string wire = "held";
    int status = -1;
    ctx->EncryptInto(data.data(), length, wire, status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(wire.compare(0, 4, "held"), 0);
    // Division rounded up: 16384 gives 32767 / 16384 = 1, and 16385 gives 32768 / 16384 = 2.
    const size_t records = (length + max - 1) / max;
    // Each record adds at least its header and at most header plus trailer. The 4 taken off is the
    // length of "held".
    EXPECT_GE(wire.size() - 4, length + records * ctx->GetHeaderSize()) << length;
    EXPECT_LE(wire.size() - 4, length + records * (ctx->GetHeaderSize() + ctx->GetTrailerSize())) << length;
    peer.Write(std::string());
    // Starts behind "held", which is no TLS data and would break the peer's record reading.
    std::thread send([&] { pair.server.Send(wire.data() + 4, int(wire.size() - 4), 5); });
    EXPECT_EQ(peer.ReadPlain(data.size()), data);
    send.join();
  }
  // Nothing to encrypt leaves the buffer and the status as they were; after the close
  // notification nothing more is encrypted.
  std::string wire;
  int status = 7;
  ctx->EncryptInto("x", 0, wire, status);
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(status, 7);
  CSecurityChunkMap chunks;
  ctx->CloseNotify(chunks);
  FreeSecurityChunks(chunks);
  ctx->EncryptInto("x", 1, wire, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(wire.empty());
}

// Runs the verification modes against clients with different certificates. In the mode 2 cases the
// other root is trusted as well, so the chain check passes and the comparison with the named
// issuer alone decides. The issuer "self" exists only in MY, which makes the lookup in ROOT fail.
TEST_F(SecurityContextTest, ClientCertificateModes) {
  const std::wstring testRoot = ThumbprintOf(*certs_, "ca");
  const std::wstring otherRoot = ThumbprintOf(*certs_, "other");
  struct Case {
    const char* name;
    int verification;
    std::wstring issuer;
    std::string clientCert;
    bool otherRootTrusted;
    bool ok;
    uint32_t status;
    // When empty, only the status is compared.
    std::wstring text;
  } cases[] = {
      {"mode 1, test root", 1, L"", "client", false, true, 0, L""},
      {"mode 1, other root", 1, L"", "otherclient", false, false, kCertEUntrustedRoot,
       L"unable to get local issuer certificate"},
      {"mode 1, no certificate", 1, L"", "", false, false, kSecENoCredentials, L"peer did not return a certificate"},
      {"mode 1, server-only usage", 1, L"", "server", false, false, kCertEWrongUsage,
       L"unsuitable certificate purpose"},
      {"mode 2, test root", 2, testRoot, "client", true, true, 0, L""},
      {"mode 2, other root", 2, testRoot, "otherclient", true, false, 0,
       L"Client Certificate not issued by specified root CA"},
      {"mode 2, issuer absent", 2, ThumbprintOf(*certs_, "self"), "client", true, false, kCryptENotFound,
       L"the issuer certificate is not in the ROOT store"},
      {"mode 2 without issuer acts as 1", 2, L"", "otherclient", false, false, kCertEUntrustedRoot, L""},
      {"mode 0 asks for nothing", 0, L"", "", false, true, 0, L""},
  };
  const std::string roots = store_ + "/ROOT";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ROOT folder is shared by the whole suite, so each case puts it into its own state, and
    // does so before the context is prepared. Removing a file that isn't there does no harm.
    if (c.otherRootTrusted) tls_test::WriteAll(roots + "/other.pem", certs_->Pem("other"));
    else ::unlink((roots + "/other.pem").c_str());
    LoopbackPair pair;
    Peer peer(pair.peer, ClientCredentials(c.clientCert));
    // Stands outside the try block: even the absent issuer has to be reported by the handshake,
    // not while certificate or credentials are loaded.
    auto prepared = Prepared(Settings(c.verification, c.issuer));
    CSecurityContext& ctx = *prepared;
    auto client = std::async(std::launch::async, [&] { return peer.ClientHandshake(); });
    try {
      ctx.ServerHandshake(pair.server);
      EXPECT_TRUE(c.ok);
      EXPECT_TRUE(ctx.IsEstablished());
    } catch (const CSecurityContextException& e) {
      EXPECT_FALSE(c.ok) << std::string(e.GetErrorMessage().begin(), e.GetErrorMessage().end());
      EXPECT_FALSE(ctx.IsEstablished());
      EXPECT_EQ(e.GetStatus(), c.status);
      if (!c.text.empty()) {
        EXPECT_EQ(e.GetErrorMessage(), c.text);
      }
    }
    ::shutdown(pair.peer, SHUT_RDWR);
    // The shutdown above wakes a peer still waiting in Read, so this doesn't sit out its timeout.
    // The result is ignored because a TLS 1.3 client can finish its side before the server has
    // rejected its certificate.
    client.get();
  }
  ::unlink((roots + "/other.pem").c_str());
}

TEST_F(SecurityContextTest, ReportsTheNegotiatedProtocol) {
  // A peer that offers TLS 1.2 at most gets it (older ones are refused: see the platform tests).
  struct Case {
    // 0x0303 is how TLS 1.2 is written on the wire; 0 sets no upper limit, and 1.3 is agreed.
    int maxVersion;
    bool ok;
    std::wstring protocol;
  } cases[] = {{0x0303, true, L"Transport Layer Security 1.2 server-side"},
               {0, true, L"Transport Layer Security 1.3 server-side"}};
  for (const auto& c : cases) {
    LoopbackPair pair;
    tls::CredentialOptions o;
    o.client = true;
    o.maximumVersion = c.maxVersion;
    uint32_t error = 0;
    auto creds = tls::Credentials::Acquire(nullptr, o, &error);
    ASSERT_TRUE(creds);
    Peer peer(pair.peer, creds);
    auto prepared = Prepared(Settings());
    CSecurityContext& ctx = *prepared;
    auto client = std::async(std::launch::async, [&] { return peer.ClientHandshake(); });
    try {
      ctx.ServerHandshake(pair.server);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(ctx.GetProtocol(), c.protocol);
      EXPECT_NE(ctx.GetCipher(), L"Unknown Cipher");
      EXPECT_NE(ctx.GetExchange(), L"Unknown Key Exchange");
    } catch (const CSecurityContextException& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.GetStatus(), kSecEAlgorithmMismatch);
    }
    ::shutdown(pair.peer, SHUT_RDWR);
    client.get();
  }
}

TEST_F(SecurityContextTest, HandshakeEndsWhenThePeerGoesAwayOrTalksNonsense) {
  struct Case {
    const char* name;
    // Built with an explicit length where the bytes contain zeros, since a plain C string would
    // end at the first one.
    std::string sent;
  } cases[] = {{"closed at once", ""},
               {"half a hello, then closed", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
               {"not TLS at all", "USER anna\r\nPASS secret\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    ::send(pair.peer, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    ::shutdown(pair.peer, SHUT_WR);
    auto prepared = Prepared(Settings());
    CSecurityContext& ctx = *prepared;
    // No second thread is needed: the few bytes and the end of stream already wait in the socket
    // when the handshake starts. Only the writing side was shut down, so the context can still
    // send an alert. The time limit shows that the end of stream itself ends the handshake.
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ctx.ServerHandshake(pair.server), CSecurityContextException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(ctx.IsEstablished());
  }
}

// With verification on, the server's certificate needs both a trusted chain and server usage:
// "clientonly" fails by its usage and "self" by its missing root. With verification 0 the same
// self-signed certificate is accepted.
TEST_F(SecurityContextTest, ClientRoleChecksTheServerCertificateForServerUse) {
  struct Case {
    const char* name;
    std::string serverCert;
    int verification;
    bool ok;
  } cases[] = {{"server usage from the test root", "server", 1, true},
               {"client usage only", "clientonly", 1, false},
               {"self-signed, not checked", "self", 0, true},
               {"self-signed, checked", "self", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    Peer peer(pair.peer, ServerCredentials(c.serverCert));
    // The client role presents the server's own certificate, as the data channel does.
    auto prepared = Prepared(Settings(c.verification), true);
    CSecurityContext& ctx = *prepared;
    auto server = std::async(std::launch::async, [&] { return peer.ServerHandshake(); });
    try {
      ctx.ClientHandshake(pair.server);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(ctx.GetProtocol(), L"Transport Layer Security 1.3 client-side");
    } catch (const CSecurityContextException& e) {
      EXPECT_FALSE(c.ok) << std::string(e.GetErrorMessage().begin(), e.GetErrorMessage().end());
    }
    ::shutdown(pair.peer, SHUT_RDWR);
    // The result is ignored, as a server whose certificate was refused rightly ends with false.
    server.get();
  }
}

// A text of its own wins and loses its line end; without one the status is translated. A status
// the system has no text for gives an empty message, so callers can't rely on getting words.
TEST(SecurityContextException, MessageIsItsTextOrTheStatusText) {
  EXPECT_EQ(CSecurityContextException(std::wstring(L"SendSecurityToken: gone\r\n")).GetErrorMessage(),
            L"SendSecurityToken: gone");
  EXPECT_EQ(CSecurityContextException(kSecEIncompleteMessage).GetErrorMessage(),
            L"The supplied message is incomplete. The signature was not verified.");
  EXPECT_EQ(CSecurityContextException(0x7777u).GetErrorMessage(), L"");
}

// Before a handshake the connection information is all zeros. A cipher of 0 has a meaning of its
// own, "No encryption", while a zero protocol, hash or exchange counts as unknown. The target name
// of 8 characters exists from construction on.
TEST(SecurityContextNames, UnknownValuesHaveTheirOwnTexts) {
  CSecurityContext ctx(CSecuritySettings{});
  EXPECT_EQ(ctx.GetProtocol(), L"Unknown Protocol");
  EXPECT_EQ(ctx.GetCipher(), L"No encryption");
  EXPECT_EQ(ctx.GetHash(), L"Unknown Hash");
  EXPECT_EQ(ctx.GetExchange(), L"Unknown Key Exchange");
  EXPECT_EQ(ctx.GetTargetName().size(), 8u);
}

}  // namespace
}  // namespace halyard
