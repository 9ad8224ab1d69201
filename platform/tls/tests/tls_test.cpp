/*
 * Exercises the TLS layer with real certificates: thumbprint coding, lookup in a store folder,
 * credentials, sessions and status texts. Tests that need a store set its folder first, then find
 * a certificate, acquire credentials from it and build sessions on those. No sockets are involved:
 * what one side puts out is a string or memory buffer that the test hands to the other side, which
 * lets it cut, hold back or join the bytes at will.
 */
#include "platform/tls/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "platform/tls/status_text.h"
#include "platform/tls/tests/test_certificates.h"

namespace tls = platform::tls;

namespace {

// The certificates are made once for the whole suite, since that runs openssl many times. Tests
// share their folder, so a test needs a store name of its own: MakeStore does not empty a folder
// that exists already, and files of another test would be found in it.
class TlsStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new tls_test::TestCertificates(); }
  // Deleting the object also removes the temporary folder with the stores made in it.
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // The store folder is set outside the fixture and would otherwise stay in force for the next
  // test.
  void TearDown() override { tls::SetStoreFolder(""); }

  // Reads the file in the certificate folder, not in the current store, so a test can ask for the
  // thumbprint of a certificate its store lacks. Empty when nothing loads.
  static std::string Sha1Of(const std::string& name) {
    auto list = tls::Certificate::LoadFile(certs_->Dir() + "/" + name + ".pem");
    return list.empty() ? std::string() : list[0]->Sha1();
  }

  // A store of its own with the server certificate: the server's credentials, and a client's
  // without a certificate.
  static bool MakeCredentials(const std::string& store, std::shared_ptr<tls::Credentials>& server,
                              std::shared_ptr<tls::Credentials>& client) {
    // The folder has to be set before Find, which looks in it.
    tls::SetStoreFolder(certs_->MakeStore(store, {"server"}, {"ca"}));
    uint32_t error = 0;
    server = tls::Credentials::Acquire(tls::Certificate::Find("MY", Sha1Of("server"), &error), {}, &error);
    tls::CredentialOptions clientOptions;
    clientOptions.client = true;
    client = tls::Credentials::Acquire(nullptr, clientOptions, &error);
    // False when either side is missing, so that the caller can stop before it builds a session.
    return server && client;
  }

  static tls_test::TestCertificates* certs_;
};

tls_test::TestCertificates* TlsStore::certs_ = nullptr;

// Drives a client and a server session in memory to the end of the handshake; `toServer` is
// left with what the client sent last (which the server has yet to take).
bool ShakeHands(tls::Session& client, tls::Session& server, std::string& toServer) {
  // The client speaks first and so gets no input. The server starts as incomplete, which makes the
  // loop run at least once.
  tls::Status c = client.Handshake(nullptr, 0, toServer), s = tls::Status::kIncompleteMessage;
  // The bound of 10 turns a handshake that makes no progress into a false result instead of an
  // endless loop.
  for (int i = 0; i < 10 && (c != tls::Status::kOk || s != tls::Status::kOk); ++i) {
    std::string out, back;
    s = server.Handshake(toServer.data(), toServer.size(), out);
    toServer.clear();
    // A client that has finished is not called again, and what the server puts out after that is
    // dropped here. The resumption test has a loop of its own because it needs those bytes.
    if (c != tls::Status::kOk) c = client.Handshake(out.data(), out.size(), back);
    // When the client finishes first, its last message waits here and the next turn gives it to
    // the server.
    toServer += back;
  }
  return c == tls::Status::kOk && s == tls::Status::kOk;
}

TEST(TlsThumbprint, DecodesWithAndWithoutPadding) {
  // 20 bytes are 160 bits; at 6 bits a character that makes 27 characters, and one padding sign
  // would fill up the group of four.
  const std::string digest("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\xfe\xff", 20);
  const std::wstring text = tls::EncodeThumbprint(digest);
  EXPECT_EQ(text.find(L'='), std::wstring::npos);
  EXPECT_EQ(text.size(), 27u);
  struct Case {
    std::wstring input;
    bool ok;
  } cases[] = {
      {text, true},
      {text + L"=", true},
      {text + L"==", false},  // more padding than the length calls for
      {text.substr(0, 26) + L"!", false},
      {text.substr(0, 25) + L" " + text.substr(26), false},
      {text.substr(0, 26), true},   // 26 characters: 19 bytes, no padding
      {text.substr(0, 25), false},  // 25 characters end inside a byte
      {L"A", false},                // one character is no whole byte
      {L"", true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(tls::DecodeThumbprint(c.input, out), c.ok) << platform::tls::EncodeThumbprint(out).size();
    // The shorter inputs that decode give less than the digest, so just their success is checked.
    // The 26-character one carries 156 bits: 19 bytes and 4 bits over. Those 4 are the first bits
    // of the final 0xff, so leftover bits that are not zero have to be accepted.
    if (c.ok && c.input.size() >= 27) {
      EXPECT_EQ(out, digest);
    }
  }
}

TEST(TlsThumbprint, EncodesLikeStandardBase64WithoutPadding) {
  // The lengths cover one, two and three bytes in the last group. The bytes ff fe split into 63,
  // 63 and 56, which the standard alphabet writes as "//4"; the URL alphabet would have no slash
  // there.
  struct Case {
    std::string bytes;
    std::wstring text;
  } cases[] = {{"f", L"Zg"}, {"fo", L"Zm8"}, {"foo", L"Zm9v"}, {"foob", L"Zm9vYg"}, {"\xff\xfe", L"//4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tls::EncodeThumbprint(c.bytes), c.text);
    std::string back;
    ASSERT_TRUE(tls::DecodeThumbprint(c.text, back));
    EXPECT_EQ(back, c.bytes);
  }
}

TEST_F(TlsStore, FindsByThumbprintWithKeyInFileOrBeside) {
  const std::string store = certs_->MakeStore("find", {"server"}, {"ca"});
  // The client certificate with its key in a file of its own.
  tls_test::WriteAll(store + "/MY/client.pem", certs_->Pem("client"));
  // The key belongs to the certificate file of the same base name. The server's key, by contrast,
  // was written into its certificate file by MakeStore.
  tls_test::WriteAll(store + "/MY/client.key", certs_->Key("client"));
  tls::SetStoreFolder(store);

  uint32_t error = 0;
  auto server = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->HasKey());
  EXPECT_NE(server->Subject().find("localhost"), std::string::npos);
  auto client = tls::Certificate::Find("MY", Sha1Of("client"), &error);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->HasKey());
  auto root = tls::Certificate::Find("ROOT", Sha1Of("ca"), &error);
  ASSERT_TRUE(root);
  // MakeStore writes roots without their keys. Being found here without one is what sets ROOT
  // apart from MY, where a certificate lacking its key counts as not found.
  EXPECT_FALSE(root->HasKey());
}

TEST_F(TlsStore, LinksLeadingOutOfTheStoreAreNotOpened) {
  // A folder outside the store root with the server certificate and its key.
  const std::string outside = certs_->MakeStore("outside", {"server"}, {"ca"});
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; both folders come in
    // as arguments.
    void (*arrange)(const std::string& store, const std::string& outside);
    bool found;
  } cases[] = {
      {"the folder itself", [](const std::string&, const std::string&) {}, true},
      {"a store folder that links out",
       [](const std::string& store, const std::string& out) {
         ::rmdir((store + "/MY").c_str());
         // The rmdir before this works because the store was made without certificates, leaving MY
         // empty. A failed assertion here leaves just the lambda, not the test.
         ASSERT_EQ(::symlink((out + "/MY").c_str(), (store + "/MY").c_str()), 0);
       },
       false},
      {"a store file that links out",
       [](const std::string& store, const std::string& out) {
         ASSERT_EQ(::symlink((out + "/MY/server.pem").c_str(), (store + "/MY/server.pem").c_str()), 0);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new store for each case, so that the link of one case cannot affect the next.
    const std::string store = certs_->MakeStore("links" + std::to_string(n++), {}, {});
    // The control case alone gets a real file. In the other two the link is the sole way to the
    // server certificate, so finding it would mean that the link was followed.
    if (c.found) tls_test::WriteAll(store + "/MY/server.pem", certs_->Pem("server") + certs_->Key("server"));
    c.arrange(store, outside);
    tls::SetStoreFolder(store);
    uint32_t error = 0;
    EXPECT_EQ(tls::Certificate::Find("MY", Sha1Of("server"), &error) != nullptr, c.found) << c.name;
    // Listing a store must keep to the same rule as looking up one thumbprint: one certificate in
    // the control case, none through a link.
    std::vector<std::shared_ptr<tls::Certificate>> all;
    tls::Certificate::LoadStore("MY", all);
    EXPECT_EQ(all.size(), c.found ? 1u : 0u) << c.name;
  }
}

TEST_F(TlsStore, ReportsWhatIsMissing) {
  const std::string store = certs_->MakeStore("missing", {"server"}, {"ca"});
  // A certificate in MY without its key cannot serve.
  tls_test::WriteAll(store + "/MY/nokey.pem", certs_->Pem("other"));
  tls::SetStoreFolder(store);
  // The cases differ in why the lookup fails: a certificate that is not in the store, one in MY
  // without its key, and one that lies in another folder than the one asked for. A folder that
  // does not exist is told apart by code 3, the path error of the status texts.
  struct Case {
    const char* folder;
    std::string sha1;
    uint32_t error;
  } cases[] = {
      {"MY", Sha1Of("self"), tls::kVerifyNotFound},
      {"MY", Sha1Of("other"), tls::kVerifyNotFound},
      {"MY", std::string(20, '\0'), tls::kVerifyNotFound},
      {"ROOT", Sha1Of("server"), tls::kVerifyNotFound},
      {"NOSUCH", Sha1Of("server"), 3u},
  };
  for (const auto& c : cases) {
    // Set back for each case, so that a code left by the one before cannot pass the check.
    uint32_t error = 0;
    EXPECT_FALSE(tls::Certificate::Find(c.folder, c.sha1, &error)) << c.folder;
    EXPECT_EQ(error, c.error) << c.folder;
  }
}

// A found certificate is kept while its store stays as it was, and looked for again once a file
// of the store is written, added or removed.
TEST_F(TlsStore, AFoundCertificateFollowsChangesOfItsStore) {
  const std::string store = certs_->MakeStore("follow", {"server"}, {});
  tls::SetStoreFolder(store);
  // Files written a while ago: a store just written is not kept, its times may not have moved yet.
  auto settle = [&](const std::string& file) {
    // Sets both the access and the write time to one hour ago. It has to be repeated after a
    // write, which moves the time to the present again.
    const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store + "/MY/" + file).c_str(), times, 0), 0);
  };
  settle("server.pem");
  uint32_t error = 0;
  auto first = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  ASSERT_TRUE(first);
  // Comparing shared pointers compares addresses: the second lookup must give the very same
  // object, not an equal certificate loaded again.
  EXPECT_EQ(tls::Certificate::Find("MY", Sha1Of("server"), &error), first);

  ASSERT_EQ(::unlink((store + "/MY/server.pem").c_str()), 0);
  // Cleared first, so that the code checked below comes from this lookup.
  error = 0;
  EXPECT_FALSE(tls::Certificate::Find("MY", Sha1Of("server"), &error));
  EXPECT_EQ(error, tls::kVerifyNotFound);

  // A certificate without its key is not found until the key is put beside it.
  tls_test::WriteAll(store + "/MY/server.pem", certs_->Pem("server"));
  settle("server.pem");
  // This failed lookup must not be remembered either: the same call succeeds below once the key
  // file is there.
  EXPECT_FALSE(tls::Certificate::Find("MY", Sha1Of("server"), &error));
  tls_test::WriteAll(store + "/MY/server.key", certs_->Key("server"));
  settle("server.key");
  auto keyed = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->HasKey());
  // The new object is kept in its turn, as both files now have old times.
  EXPECT_EQ(tls::Certificate::Find("MY", Sha1Of("server"), &error), keyed);

  // The key file written again in place, with a key of the same length.
  tls_test::WriteAll(store + "/MY/server.key", certs_->Key("client"));
  // No file was added or removed and the length is the same, so the write time, moved from an hour
  // ago to now, is the outward sign of the change. The key is now the client's; the test asks just
  // for a fresh object, not for one that can serve.
  auto rewritten = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten, keyed);
}

TEST_F(TlsStore, ServerCredentialsAreSharedPerCertificateAndOptions) {
  tls::SetStoreFolder(certs_->MakeStore("shared", {"server", "self"}, {"ca"}));
  uint32_t error = 0;
  auto server = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  auto self = tls::Certificate::Find("MY", Sha1Of("self"), &error);
  ASSERT_TRUE(server && self);
  tls::CredentialOptions plain;
  tls::CredentialOptions verifying;
  verifying.requestPeerCertificate = true;
  // Sharing shows as equal pointers. The same certificate with the same options gives one object;
  // a change in either the options or the certificate must give another, or a connection would run
  // with settings meant for a different one.
  auto a = tls::Credentials::Acquire(server, plain, &error);
  auto b = tls::Credentials::Acquire(server, plain, &error);
  auto c = tls::Credentials::Acquire(server, verifying, &error);
  auto d = tls::Credentials::Acquire(self, plain, &error);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
}

TEST_F(TlsStore, CipherBoundsThatLeaveNothingFail) {
  tls::SetStoreFolder(certs_->MakeStore("bounds", {"server"}, {"ca"}));
  uint32_t error = 0;
  auto server = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  ASSERT_TRUE(server);
  tls::CredentialOptions options;
  // No cipher has a 4096-bit key, so this bound leaves an empty choice. It must fail here, when
  // the credentials are acquired, and not later in a handshake.
  options.minimumCipherBits = 4096;
  EXPECT_FALSE(tls::Credentials::Acquire(server, options, &error));
  EXPECT_EQ(error, 0x80090331u);
  // The same options with a bound that 256-bit ciphers meet: the failure before must not stick to
  // the certificate.
  options.minimumCipherBits = 256;
  EXPECT_TRUE(tls::Credentials::Acquire(server, options, &error));
}

TEST_F(TlsStore, ResumesAServerSessionOnASecondConnection) {
  tls::SetStoreFolder(certs_->MakeStore("resume", {"server"}, {"ca"}));
  uint32_t error = 0;
  auto cert = tls::Certificate::Find("MY", Sha1Of("server"), &error);
  ASSERT_TRUE(cert);
  auto serverCreds = tls::Credentials::Acquire(cert, {}, &error);
  tls::CredentialOptions clientOptions;
  clientOptions.client = true;
  auto clientCreds = tls::Credentials::Acquire(nullptr, clientOptions, &error);
  ASSERT_TRUE(serverCreds && clientCreds);

  // Drives both sides in memory to the end of the handshake.
  auto run = [](tls::Session& client, tls::Session& server) {
    std::string toServer, toClient;
    tls::Status c = client.Handshake(nullptr, 0, toServer), s = tls::Status::kIncompleteMessage;
    for (int i = 0; i < 10 && (c != tls::Status::kOk || s != tls::Status::kOk); ++i) {
      std::string out;
      s = server.Handshake(toServer.data(), toServer.size(), out);
      toServer.clear();
      // Kept even when the client has finished. That is the difference from ShakeHands: bytes sent
      // after the client's end stay in toClient for the Decrypt call after the loop.
      toClient += out;
      std::string back;
      if (c != tls::Status::kOk) {
        c = client.Handshake(toClient.data(), toClient.size(), back);
        toClient.clear();
      }
      toServer += back;
    }
    // The tickets that follow the handshake.
    std::string plain;
    // The client can resume only from a ticket it has read, so without this call the second
    // connection would have nothing to offer. The tickets are no application data; plain is just a
    // place for the output.
    client.Decrypt(toClient.data(), toClient.size(), plain);
    return c == tls::Status::kOk && s == tls::Status::kOk;
  };
  tls::Session client1(clientCreds), server1(serverCreds);
  ASSERT_TRUE(run(client1, server1));
  EXPECT_FALSE(server1.Resumed());
  EXPECT_EQ(server1.Info().protocol, 0x1000u);
  tls::Session client2(clientCreds), server2(serverCreds);
  // Has to come before the handshake, because the client offers the old session in its first
  // message. Both connections use the same two credentials objects.
  ASSERT_TRUE(client2.ResumeFrom(client1));
  ASSERT_TRUE(run(client2, server2));
  EXPECT_TRUE(server2.Resumed());
}

TEST_F(TlsStore, RefusesProtocolsOlderThanTlsTwelve) {
  tls::SetStoreFolder(certs_->MakeStore("old", {"server"}, {"ca"}));
  uint32_t error = 0;
  auto serverCreds = tls::Credentials::Acquire(tls::Certificate::Find("MY", Sha1Of("server"), &error), {}, &error);
  ASSERT_TRUE(serverCreds);
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    // A client that speaks nothing newer, allowed to by its own settings.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Lowest and highest version are the same, so the client offers exactly the one under test.
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    // At its usual security level OpenSSL may refuse these versions on the client's side, and the
    // test would then not reach the server at all.
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL* client = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes over both memory buffers, and SSL_free releases them with it; freeing
    // them separately would be a double free.
    SSL_set_bio(client, in, out);
    SSL_set_connect_state(client);
    // -1 is the expected result: the hello has been written and the client now waits for an answer
    // that does not come.
    EXPECT_EQ(SSL_do_handshake(client), -1);
    std::string hello(size_t(BIO_ctrl_pending(out)), '\0');
    BIO_read(out, hello.data(), int(hello.size()));
    ASSERT_FALSE(hello.empty());
    tls::Session server(serverCreds);
    std::string answer;
    // The first message is enough for the refusal. The error text is checked too, so that a
    // failure for some other reason does not count.
    EXPECT_EQ(server.Handshake(hello.data(), hello.size(), answer), tls::Status::kError) << version;
    EXPECT_NE(server.LastError().find("unsupported protocol"), std::string::npos) << server.LastError();
    SSL_free(client);
    SSL_CTX_free(ctx);
  }
}

TEST_F(TlsStore, RefusesRenegotiation) {
  tls::SetStoreFolder(certs_->MakeStore("reneg", {"server"}, {"ca"}));
  uint32_t error = 0;
  auto serverCreds = tls::Credentials::Acquire(tls::Certificate::Find("MY", Sha1Of("server"), &error), {}, &error);
  ASSERT_TRUE(serverCreds);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // TLS 1.3 has no renegotiation, so the client must stay at 1.2 for the request to exist.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* client = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_set_connect_state(client);
  tls::Session server(serverCreds);
  // Replaces the string with whatever the client has written since the last call; with nothing
  // pending it becomes empty.
  auto pump = [&](std::string& toServer) {
    toServer.resize(size_t(BIO_ctrl_pending(out)));
    BIO_read(out, toServer.data(), int(toServer.size()));
  };
  std::string toServer, toClient;
  // A full handshake takes three turns: hello and server flight, key exchange and the server's
  // end, then the client reads that end. In the third the server is called with no bytes.
  for (int i = 0; i < 6 && !SSL_is_init_finished(client); ++i) {
    // The result is not looked at, since it is -1 while the client waits for input; the loop
    // condition tells when it is done.
    SSL_do_handshake(client);
    pump(toServer);
    toClient.clear();
    server.Handshake(toServer.data(), toServer.size(), toClient);
    BIO_write(in, toClient.data(), int(toClient.size()));
  }
  ASSERT_TRUE(SSL_is_init_finished(client));
  // The client asks for a new handshake; the server answers with a warning and goes on.
  ASSERT_EQ(SSL_renegotiate(client), 1);
  // SSL_renegotiate just marks the wish; this call writes the new hello, as a record under the
  // current keys.
  SSL_do_handshake(client);
  pump(toServer);
  std::string plain;
  // The handshake is over for the server, so the request comes in through Decrypt like data. It
  // must neither fail nor show up as plain text.
  EXPECT_EQ(server.Decrypt(toServer.data(), toServer.size(), plain), tls::Status::kOk);
  EXPECT_TRUE(plain.empty());
  std::string alert;
  // Decrypt has no parameter for bytes to send back, so the warning waits in the session until it
  // is fetched here.
  server.TakeOutput(alert);
  EXPECT_FALSE(alert.empty());
  // Records still flow both ways.
  std::string record;
  ASSERT_EQ(server.Encrypt("220 ok\r\n", 8, &record), tls::Status::kOk);
  SSL_free(client);
  SSL_CTX_free(ctx);
}

TEST_F(TlsStore, TellsARecordCutShortFromAWholeOne) {
  std::shared_ptr<tls::Credentials> serverCreds, clientCreds;
  ASSERT_TRUE(MakeCredentials("partial", serverCreds, clientCreds));
  // Fills two records and leaves the third 100 bytes short of full.
  const std::string data(3 * tls::Session::kMaxMessage - 100, 'x');
  // Offsets into the last record where the received bytes stop; 0 is its boundary.
  for (size_t cut : {size_t(0), size_t(3), size_t(5), size_t(2000)}) {
    tls::Session client(clientCreds), server(serverCreds);
    std::string toServer;
    ASSERT_TRUE(ShakeHands(client, server, toServer));
    std::string plain;
    // What is left of the handshake goes in first, because the server must take the records in the
    // order they were sent.
    ASSERT_EQ(server.Decrypt(toServer.data(), toServer.size(), plain), tls::Status::kOk);
    std::string wire;
    ASSERT_EQ(client.Encrypt(data.data(), data.size(), &wire), tls::Status::kOk);
    // The start of the last record.
    size_t last = 0;
    // Steps from header to header. Bytes 3 and 4 hold the body length, high byte first: 0x40 and
    // 0x11 give 16401, so the next record starts 16406 bytes on. At the end, last is the start of
    // the final record.
    for (size_t at = 0; at + 5 <= wire.size();) {
      last = at;
      at += 5 + ((static_cast<unsigned char>(wire[at + 3]) << 8) | static_cast<unsigned char>(wire[at + 4]));
    }
    const size_t stop = cut == 0 ? wire.size() : last + cut;
    // A cut record is no error: the call succeeds and delivers the two whole records, while the
    // third adds nothing until it is complete.
    ASSERT_EQ(server.Decrypt(wire.data(), stop, plain), tls::Status::kOk);
    EXPECT_EQ(server.HoldsPartialRecord(), cut != 0) << cut;
    EXPECT_EQ(plain.size(), cut == 0 ? data.size() : 2 * tls::Session::kMaxMessage) << cut;
    // The rest of the record makes it whole.
    ASSERT_EQ(server.Decrypt(wire.data() + stop, wire.size() - stop, plain), tls::Status::kOk);
    // Decrypt adds to plain, so after the second call it must equal the whole input. With cut 0
    // that call passes no bytes and must change nothing.
    EXPECT_FALSE(server.HoldsPartialRecord()) << cut;
    EXPECT_EQ(plain, data) << cut;
  }
}

TEST_F(TlsStore, DecryptsBlocksInPlaceAcrossRecordBoundaries) {
  std::shared_ptr<tls::Credentials> serverCreds, clientCreds;
  ASSERT_TRUE(MakeCredentials("inplace", serverCreds, clientCreds));
  std::string data(9 * tls::Session::kMaxMessage + 777, '\0');
  // A changing pattern, so that bytes lost, repeated or put in the wrong place show up in the
  // comparison; a constant fill would hide some of these.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  constexpr size_t kBlock = 64 << 10;
  // How far into the block the received bytes lie: a full lead decrypts in place, a short one
  // must not let the plain text overwrite records not yet read. The slices end inside records.
  for (size_t lead : {tls::Session::kMaxMessage, size_t(100), size_t(0)}) {
    tls::Session client(clientCreds), server(serverCreds);
    std::string toServer;
    ASSERT_TRUE(ShakeHands(client, server, toServer));
    // Starts with what the handshake left over, and Encrypt adds its records behind it, so the
    // server reads one unbroken stream.
    std::string wire = toServer;
    ASSERT_EQ(client.Encrypt(data.data(), data.size(), &wire), tls::Status::kOk);
    std::vector<char> block(kBlock);
    std::string plain;
    for (size_t at = 0; at < wire.size();) {
      // Leaves 1234 bytes free at the block's end. With a lead of 0 a slice is 65536 - 1234 =
      // 64302 bytes.
      const size_t n = std::min(wire.size() - at, kBlock - lead - 1234);
      std::memcpy(block.data() + lead, wire.data() + at, n);
      at += n;
      // Input and output share the block: the received bytes start lead bytes in, the plain text
      // is written from the front.
      const char* in = block.data() + lead;
      size_t length = n, produced = 0;
      // The first call hands over the slice, later ones pass no input and just collect text that
      // did not fit. A full block means there may be more; anything less ends the loop. Until then
      // the next slice must not be copied in, as the block is still in use for output.
      do {
        ASSERT_EQ(server.DecryptInto(in, length, block.data(), block.size(), &produced), tls::Status::kOk) << lead;
        plain.append(block.data(), produced);
        in = nullptr;
        length = 0;
      } while (produced == block.size());
    }
    EXPECT_FALSE(server.HoldsPartialRecord()) << lead;
    // Compared as a plain condition, so that a failure prints the two sizes instead of the whole
    // binary text.
    EXPECT_TRUE(plain == data) << lead << ": " << plain.size() << " of " << data.size();
  }
}

TEST(TlsStatusText, KnowsTheStatusesItReports) {
  // 3 belongs here because a lookup in a missing store folder reports it.
  for (uint32_t code : {0x80090318u, 0x80090326u, 0x80092004u, 0x800B0109u, 3u})
    EXPECT_FALSE(tls::StatusMessage(code).empty()) << std::hex << code;
  EXPECT_TRUE(tls::StatusMessage(0x12345678u).empty());
}

TEST(TlsStatusText, SocketErrorsReadAsTheSystemsOwnTexts) {
  // The cases take the different ways through the lookup: 10022 is named in the switch, 10053,
  // 10054, 10060 and 10061 come from the list of connection errors, and 99999 matches nothing. The
  // texts are the C library's English ones, so they hold for its default locale.
  const std::pair<int, std::wstring> cases[] = {
      {10054, L"Connection reset by peer"}, {10053, L"Software caused connection abort"},
      {10060, L"Connection timed out"},     {10061, L"Connection refused"},
      {10022, L"Invalid argument"},         {99999, L"Socket error 99999"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(tls::SocketErrorText(code), text) << code;
}

}  // namespace
