// Operator commands delivered to a live control session on loopback (engine framework alone, no
// server object): messages to the client, the disconnects, and the commands that answer nothing.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/tests/loopback_session.h"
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
  Deliver(session, 11116, L"");  // no transfer: nothing
  Deliver(session, 11120, L"10");  // credits: no reply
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
      {L"10", 10},          {L"  +10", 20},        {L"no number", 20},       {L"-25", -5},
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

}  // namespace
