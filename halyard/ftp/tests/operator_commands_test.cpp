// Operator commands delivered to a live control session on loopback (engine framework alone, no
// server object): messages to the client, the disconnects, and the commands that answer nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/tests/loopback_session.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "platform/text/text.h"

using namespace halyard;

namespace {

class OperatorCommands : public test_support::LoopbackSessionTest {
 protected:
  // A connected session and its client socket, past the greeting.
  CFTPProtocol* Open(int& fd) {
    CFTPProtocol* session = nullptr;
    fd = Connect(&session);
    EXPECT_EQ(Line(fd), "220 Orvik FTP Server. Service Ready\r\n");
    return session;
  }

  // Runs the command on a thread of its own, as operator commands arrive.
  static void Deliver(CFTPProtocol* session, int32_t code, const std::wstring& text) {
    std::thread([=] { session->ControlCommand(code, text); }).join();
  }
};

TEST_F(OperatorCommands, MessagesReachTheClientAsHelpLines) {
  int fd = -1;
  CFTPProtocol* session = Open(fd);
  Deliver(session, 11117, L"");  // nothing at all
  Deliver(session, 11118, L"first part\u00ffsecond part");
  Deliver(session, 11117, L"one line");
  Deliver(session, 11116, L"");                 // no transfer: nothing
  Deliver(session, 11120, L"10");               // credits: no reply
  Deliver(session, 11121, L"<SESSION_DATA/>");  // no user: nothing
  EXPECT_EQ(Line(fd), "214-first part\r\n");
  EXPECT_EQ(Line(fd), "214 second part\r\n");
  EXPECT_EQ(Line(fd), "214 one line\r\n");
  EXPECT_EQ(session->m_nSessionCredits, 10);
  // The session still answers: nothing else was queued in between.
  Send(fd, "NOOP\r\n");
  EXPECT_EQ(Line(fd), "503 Bad sequence of commands.\r\n");
}

TEST_F(OperatorCommands, RatioCreditsAddUpWithoutWrapping) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const wchar_t* text;
    int32_t after;
  } cases[] = {
      {L"10", 10},
      {L"  +10", 20},
      {L"no number", 20},
      {L"-25", -5},
      {L"4294967296", kMax},  // past 32 bits: held at the top, not truncated to 0
      {L"1", kMax},           // a further grant does not wrap to a debt
      {L"-99999999999999999999", kMin},
      {L"-1", kMin},
      {L"100", kMin + 100},
  };
  int fd = -1;
  CFTPProtocol* session = Open(fd);
  for (const auto& c : cases) {
    Deliver(session, 11120, c.text);
    EXPECT_EQ(session->m_nSessionCredits, c.after) << platform::text::ToUtf8(c.text);
  }
}

TEST_F(OperatorCommands, DisconnectsSendTheirReplyBeforeTheClose) {
  for (int32_t code : {11114, 11115, 11119}) {
    SCOPED_TRACE(code);
    int fd = -1;
    CFTPProtocol* session = Open(fd);
    Deliver(session, code, L"");
    EXPECT_EQ(Line(fd), "221 Operator Initiated Disconnect. Goodbye\r\n");
    EXPECT_TRUE(Closed(fd));
  }
}

// A download that runs while an operator acts on its session: a disconnect ends it with the
// session, at once; an abort ends it as ABOR does, with the transfer's own reply, and the
// session stays. Either way the data connection closes within a second.
TEST_F(OperatorCommands, ARunningDownloadEndsAtOnceOnAnOperatorCommand) {
  const std::string file = dir_ + "/running.bin";
  {
    // Far more than the socket buffers hold; sparse, so it costs nothing.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t{1} << 32), 0);
    std::fclose(f);
  }
  struct Case {
    int32_t code;
    const char* reply;
  } cases[] = {{11114, "221 Operator Initiated Disconnect. Goodbye\r\n"},
               {11116, "426 Abort initiated by control connection [REF: D0162B0CF6D6]\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    int fd = -1;
    CFTPProtocol* session = Open(fd);
    // Never logged in, the session would go as soon as it has ended: it is looked at after that.
    CEngineUseGuard hold(session);
    // The state a RETR leaves: its transfer installed and connected, the file being sent.
    auto* transfer = new CFTPDataTransfer(kTransferPassive, session, nullptr, CSocketAddress(L"127.0.0.1", 0));
    transfer->SetTransferInfo(kTransferSend, platform::text::FromUtf8(file), 0, 0, nullptr);
    session->m_pDataTransfer.store(transfer);
    session->SetState(4);
    ASSERT_TRUE(transfer->OpenDataConnection());
    const int data = socket(AF_INET, SOCK_STREAM, 0);
    clients_.push_back(data);
    sockaddr_in to = transfer->GetListenAddress();
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(data, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{10, 0};
    setsockopt(data, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buffer(1 << 20);
    ASSERT_GT(recv(data, buffer.data(), buffer.size(), MSG_WAITALL), 0);

    Deliver(session, c.code, L"");
    const auto start = std::chrono::steady_clock::now();
    while (recv(data, buffer.data(), buffer.size(), 0) > 0) {
      // A transfer that ran on would still be sending when the bound has passed.
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the download ran on";
    }
    EXPECT_EQ(Line(fd), c.reply);
    EXPECT_EQ(session->m_pDataTransfer.load(), nullptr);
  }
}

}  // namespace
