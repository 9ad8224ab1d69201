#include "platform/net/winsock_error.h"
#include "platform/net/interface_list.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>

using namespace platform::net;

TEST(WinsockError, ErrnoMapsToWinsockCodes) {
  struct {
    // Several errno values share a code: ECONNRESET and EPIPE both give 10054.
    int err, code;
  } cases[] = {{0, 0},          {ECONNRESET, 10054},  {EPIPE, 10054},      {ECONNREFUSED, 10061},
               {EAGAIN, 10035}, {EINPROGRESS, 10035}, {EADDRINUSE, 10048}, {ENOTSOCK, 10038},
               {EBADF, 10038},  {ETIMEDOUT, 10060},   {ENOTCONN, 10057},   {EMFILE, 10024},
               {EINTR, 10004}};
  for (auto& c : cases) EXPECT_EQ(WsaFromErrno(c.err), c.code) << c.err;
}

TEST(WinsockError, DescriptionsAndSystemMessages) {
  EXPECT_STREQ(WsaDescription(10061), L"The attempt to connect was rejected");
  EXPECT_STREQ(WsaDescription(10054), L"A existing connection was forcibly closed by the remote host");
  EXPECT_STREQ(WsaDescription(10004), L"Interrupted function call..");
  EXPECT_STREQ(WsaDescription(11004), L"Valid name, no data record of requested type");
  // An unknown code must give an empty text and not null, which EXPECT_STREQ tells apart.
  EXPECT_STREQ(WsaDescription(12345), L"");
  EXPECT_EQ(SystemMessage(10061), L"No connection could be made because the target machine actively refused it.");
  EXPECT_EQ(SystemMessage(0), L"The operation completed successfully.");
  EXPECT_EQ(SystemMessage(12345), L"");
}

TEST(InterfaceList, HoldsTheLoopbackInterface) {
  std::vector<InterfaceInfo> list;
  ASSERT_TRUE(GetInterfaceList(list));
  bool loopback = false;
  for (const auto& i : list)
    if (i.address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      loopback = true;
      EXPECT_TRUE(i.flags & kIffLoopback);
      EXPECT_TRUE(i.flags & kIffUp);
      EXPECT_EQ(i.netmask.sin_addr.s_addr, htonl(0xFF000000));
    }
  EXPECT_TRUE(loopback);
}
