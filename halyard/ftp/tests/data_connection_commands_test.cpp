// The arguments of PORT, EPRT and EPSV, the policy they are held to (active mode switched off,
// private addresses behind address translation, the server-to-server rule, system ports), the
// private ranges and the final replies of a transfer.
#include <gtest/gtest.h>

#include <string>

#include "halyard/ftp/data_connection_rules.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"

using namespace halyard;

namespace {

// Every policy starts from this client address. Its port 40000 takes no part in matching a
// requested data address: the first PORT case asks for port 5001 on the same host and is accepted.
const CSocketAddress kPeer(L"203.0.113.7", 40000);

// Sets only the control peer and leaves the rest at its defaults, which the tests lean on: active
// mode is allowed, other hosts are refused and private addresses are not replaced. Changing a
// default in CActivePolicy therefore changes what these cases check.
CActivePolicy Policy() {
  CActivePolicy policy;
  policy.controlPeer = kPeer;
  return policy;
}

// The scanner after the verb of a line.
CActiveRequest Read(bool eprt, const std::wstring& line, const CActivePolicy& policy) {
  CFTPScanner scanner(line);
  // The readers expect the scanner to stand just after the verb, so the verb token is consumed
  // first. Its value is dropped: the eprt flag, not the text of the line, picks the reader, so a
  // case must keep the two in agreement.
  scanner.GetToken(kScanVerb);
  return eprt ? ReadEPRTRequest(scanner, policy) : ReadPORTRequest(scanner, policy);
}

// A null address marks a case that must be refused. The port is compared only for accepted cases,
// so refused ones can leave both defaults in place.
struct ActiveCase {
  const char* what;
  bool eprt;
  const wchar_t* line;
  const wchar_t* reply;              // the refusal, or the 200- lines of an accepted request
  const wchar_t* address = nullptr;  // accepted: the data address
  int port = 0;
};

TEST(DataConnectionCommands, ActiveArgumentsAreReadOrRefused) {
  // PORT sends the port as high and low byte: 19,137 is 19 * 256 + 137 = 5001, and 4,0 is 1024,
  // the lowest port accepted here. EPRT sends it in decimal and keeps the remainder: 71811 - 65536
  // = 6275. A port without digits reads as 0 and is refused as a system port.
  const ActiveCase cases[] = {
      {"PORT to the client itself", false, L"PORT 203,0,113,7,19,137\r\n", L"", L"203.0.113.7", 5001},
      {"PORT without its space", false, L"PORT\r\n",
       L"501 Syntax error in parameters or arguments. Space Expected\r\n"},
      {"PORT with a blank in the list", false, L"PORT 203, 0,113,7,19,137\r\n",
       L"501 Syntax error in parameters or arguments. Integer Literal Expected\r\n"},
      {"PORT with five numbers", false, L"PORT 203,0,113,7,19\r\n",
       L"501 Syntax error in parameters or arguments. Comma expected\r\n"},
      {"PORT with a number above 255", false, L"PORT 203,0,113,256,19,137\r\n",
       L"501 Syntax error in parameters or arguments.\r\n"},
      {"PORT with text after the list", false, L"PORT 203,0,113,7,19,137 x\r\n",
       L"501 Syntax error in parameters or arguments. End of line expected\r\n"},
      {"PORT naming the all-ones address", false, L"PORT 255,255,255,255,19,137\r\n",
       L"501 Syntax error in parameters or arguments.\r\n"},
      {"PORT to another host", false, L"PORT 198,51,100,1,19,137\r\n",
       L"504 Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked\r\n"},
      {"PORT to a system port", false, L"PORT 203,0,113,7,0,21\r\n",
       L"504 Connection to User-PI system port [21] denied\r\n"},
      {"PORT to port 20", false, L"PORT 203,0,113,7,0,20\r\n",
       L"504 Connection to User-PI system port [20] denied\r\n"},
      {"PORT to port 1024", false, L"PORT 203,0,113,7,4,0\r\n", L"", L"203.0.113.7", 1024},
      {"EPRT in its usual form", true, L"EPRT |1|203.0.113.7|6275|\r\n", L"", L"203.0.113.7", 6275},
      {"EPRT without an argument", true, L"EPRT\r\n", L"501 Syntax error in parameters or arguments.\r\n"},
      {"EPRT with IPv6", true, L"EPRT |2|::1|6275|\r\n", L"522 Network protocol not supported, use (1)\r\n"},
      {"EPRT with two pieces", true, L"EPRT |1|203.0.113.7|\r\n", L"501 Syntax error in parameters or arguments.\r\n"},
      {"EPRT with a bad address", true, L"EPRT |1|host.invalid|6275|\r\n",
       L"501 Syntax error in parameters or arguments (network address or port is invalid).\r\n"},
      {"EPRT port taken modulo 65536", true, L"EPRT |1|203.0.113.7|71811|\r\n", L"", L"203.0.113.7", 6275},
      {"EPRT port without digits", true, L"EPRT |1|203.0.113.7|x|\r\n",
       L"504 Connection to User-PI system port [0] denied\r\n"},
      {"EPRT to another host", true, L"EPRT |1|127.0.0.2|6275|\r\n",
       L"504 Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked\r\n"},
  };
  for (const ActiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    CActiveRequest request = Read(c.eprt, c.line, Policy());
    EXPECT_EQ(request.reply, c.reply);
    // The reply alone can't tell success from failure, since an accepted request may carry 200-
    // lines, so ok is checked separately.
    EXPECT_EQ(request.ok, c.address != nullptr);
    if (c.address) {
      EXPECT_EQ(request.address.DottedDecimal(), c.address);
      EXPECT_EQ(request.address.Port(), c.port);
    }
  }
}

// Both lines are accepted under the default policy, so the 450 can come only from the switch.
TEST(DataConnectionCommands, ActiveModeSwitchedOffRefusesBothCommands) {
  CActivePolicy policy = Policy();
  policy.activeAllowed = false;
  const wchar_t* refusal = L"450 Active mode transfer not allowed on this server\r\n";
  EXPECT_EQ(Read(false, L"PORT 203,0,113,7,19,137\r\n", policy).reply, refusal);
  EXPECT_EQ(Read(true, L"EPRT |1|203.0.113.7|6275|\r\n", policy).reply, refusal);
  // The syntax of PORT's space is checked first.
  EXPECT_EQ(Read(false, L"PORT\r\n", policy).reply, L"501 Syntax error in parameters or arguments. Space Expected\r\n");
}

// One right is enough to reach another host: server-to-server transfer not blocked, the control
// peer exempt, or the target exempt. Only the row with none of them is refused.
TEST(DataConnectionCommands, AccountsWithServerToServerRightsReachOtherHosts) {
  struct Case {
    const char* what;
    bool fxpBlocked, controlExempt, targetExempt;
    bool ok;
  } cases[] = {
      {"blocked", true, false, false, false},
      {"allowed for the account", false, false, false, true},
      {"control peer exempt", true, true, false, true},
      {"target exempt", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh policy for each row keeps an exemption callback set for one row from leaking into
    // the next.
    CActivePolicy policy = Policy();
    policy.peerRule.fxpBlocked = c.fxpBlocked;
    policy.peerRule.controlExempt = c.controlExempt;
    // The callback compares with port 0 while the request names port 5001, and the row still
    // expects acceptance, so an exemption goes by host and not by port.
    if (c.targetExempt)
      policy.targetExempt = [](const CSocketAddress& a) { return a == CSocketAddress(L"198.51.100.1", 0); };
    EXPECT_EQ(Read(false, L"PORT 198,51,100,1,19,137\r\n", policy).ok, c.ok);
    // Whatever the right, a system port stays refused.
    EXPECT_FALSE(Read(false, L"PORT 198,51,100,1,0,25\r\n", policy).ok);
  }
}

TEST(DataConnectionCommands, PrivateAddressesGiveWayToTheControlPeer) {
  CActivePolicy policy = Policy();
  // With this on, a private address sent by a client with a public control address is replaced by
  // that control address instead of being refused as another host.
  policy.detectPrivateIP = true;
  CActiveRequest port = Read(false, L"PORT 192,168,1,20,19,137\r\n", policy);
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(port.address.DottedDecimal(), L"203.0.113.7");
  // Only the host is replaced; the port stays as the client sent it, 19 * 256 + 137 = 5001.
  EXPECT_EQ(port.address.Port(), 5001);
  EXPECT_EQ(port.reply,
            L"200-Private IP address range \"192.168.1.20\" detected in data port command.\r\n"
            L"200-Client may be improperly configured. Instruct to use PASV instead.\r\n"
            L"200-Using control connection ip \"203.0.113.7\" for your data connection instead\r\n");
  CActiveRequest eprt = Read(true, L"EPRT |1|10.1.2.3|6275|\r\n", policy);
  ASSERT_TRUE(eprt.ok);
  EXPECT_EQ(eprt.address.DottedDecimal(), L"203.0.113.7");
  // EPRT leaves out the advice to use PASV, so its notice has two lines where PORT's has three.
  // The texts have to be kept apart.
  EXPECT_EQ(eprt.reply,
            L"200-Private IP address range \"10.1.2.3\" detected in data port command.\r\n"
            L"200-Using control connection ip \"203.0.113.7\" for your data connection instead\r\n");
  // A client on a private network itself keeps its address (and PORT names it).
  policy.controlPeer = CSocketAddress(L"192.168.1.20", 40000);
  CActiveRequest local = Read(false, L"PORT 192,168,1,20,19,137\r\n", policy);
  ASSERT_TRUE(local.ok);
  EXPECT_EQ(local.reply, L"");
  // Without the setting a private address of another host is another host.
  policy = Policy();
  EXPECT_FALSE(Read(false, L"PORT 192,168,1,20,19,137\r\n", policy).ok);
}

// An empty refusal means the argument is accepted. \"1 x\" gets the 522 of an unsupported protocol
// rather than a line-end error, while a space with nothing after it is a syntax error.
TEST(DataConnectionCommands, ExtendedPassiveArguments) {
  struct Case {
    const wchar_t* line;
    const wchar_t* refusal;
  } cases[] = {
      {L"EPSV\r\n", L""},
      {L"EPSV 1\r\n", L""},
      {L"EPSV all\r\n", L""},
      {L"EPSV 2\r\n", L"522 Network protocol not supported, use (1)\r\n"},
      {L"EPSV 1 x\r\n", L"522 Network protocol not supported, use (1)\r\n"},
      {L"EPSV x\r\n", L"522 Network protocol not supported, use (1)\r\n"},
      {L"EPSV \r\n", L"501 Syntax error in parameters or arguments. String Literal Expected\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CFTPScanner scanner(c.line);
    scanner.GetToken(kScanVerb);
    EXPECT_EQ(ReadEPSVArgument(scanner), c.refusal);
  }
}

TEST(DataConnectionCommands, PassiveRepliesNameAddressAndPort) {
  // The port comes from the second argument, not from the address, whose port is 0 here. It is
  // split into bytes: 195 * 256 + 81 = 50001.
  EXPECT_EQ(FormatPASVReply(CSocketAddress(L"127.0.0.1", 0), 50001),
            L"227 Entering Passive Mode (127,0,0,1,195,81)\r\n");
  // The extended reply carries the port alone; the client connects to the host it already uses for
  // control.
  EXPECT_EQ(FormatEPSVReply(50001), L"229 Entering Extended Passive Mode (|||50001|)\r\n");
}

TEST(DataConnectionCommands, PrivateRanges) {
  struct Case {
    const wchar_t* address;
    bool loopback;
    bool internal;
  } cases[] = {
      {L"10.0.0.1", false, true},    {L"172.15.255.255", false, false}, {L"172.16.0.0", false, true},
      {L"172.31.0.1", false, true},  {L"172.32.0.1", false, false},     {L"110.1.2.3", false, false},
      {L"192.168.5.5", false, true}, {L"192.169.0.1", false, false},    {L"127.0.0.1", false, false},
      {L"127.0.0.1", true, true},    {L"127.0.0.2", true, false},       {L"not an address", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CFTPProtocol::IsInternalIP(c.address, c.loopback), c.internal);
  }
}

// An empty error selects the standard text for the code, and a given error replaces that text
// after the same code. An unknown code such as 999 ignores the error and reports the number
// itself.
TEST(DataConnectionCommands, FinalRepliesOfFailedTransfers) {
  struct Case {
    int32_t code;
    const wchar_t* error;
    const wchar_t* reply;
  } cases[] = {
      {425, L"", L"425 Can't open data connection.\r\n"},
      {426, L"", L"426 Data Connection closed; transfer aborted.\r\n"},
      {426, L"Abort initiated by control connection [REF: D0162B0CF6D6]",
       L"426 Abort initiated by control connection [REF: D0162B0CF6D6]\r\n"},
      {451, L"", L"451 Requested action aborted: local error in processing.\r\n"},
      {452, L"", L"452 Requested action not taken. Insufficient storage space in system.\r\n"},
      {522, L"", L"522 Requested action not taken: SSL Negotiation Error.\r\n"},
      {552, L"", L"552 Requested file action aborted. Exceeded storage allocation .\r\n"},
      {553, L"", L"553 Requested action not taken: File name not allowed.\r\n"},
      // An error text that ends in its own line end still gives one reply line.
      {425, L"Transfer Limit Exceeded. Limit=[1 KB] Transferred=[2 KB]\r\n",
       L"425 Transfer Limit Exceeded. Limit=[1 KB] Transferred=[2 KB]\r\n"},
      {999, L"ignored", L"999 Requested action not taken: Error Code (999).\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(TransferReplyText(c.code, c.error), c.reply);
  }
}

}  // namespace
