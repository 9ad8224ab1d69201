/*
 * Checks an IPv4 address class by construction, comparison and raw copy, then the counted start
 * and stop of the socket layer. The address tests stand alone. The last test works on a start
 * count reached through static calls, so it measures from the value it finds and undoes its own
 * starts.
 */
#include "keelson/runtime/net/socket_address.h"
#include "keelson/runtime/net/socket_utility.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/net/interface_list.h"

TEST(SocketAddress, ConstructionAndPrinting) {
  struct Case {
    CSocketAddress address;
    const wchar_t* dotted;
    uint16_t port;
    uint32_t ip;
  } cases[] = {
      {CSocketAddress(), L"0.0.0.0", 0, 0},
      {CSocketAddress(L"", 21), L"0.0.0.0", 21, 0},
      {CSocketAddress(L"not-an-address", 21), L"255.255.255.255", 21, 0xFFFFFFFFu},
      {CSocketAddress(L"10.1.2.3", 2121), L"10.1.2.3", 2121, 0x0A010203u},
      {CSocketAddress(0x7F000001u, 8080), L"127.0.0.1", 8080, 0x7F000001u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.address.sin_family, AF_INET);
    EXPECT_EQ(c.address.DottedDecimal(), c.dotted);
    EXPECT_EQ(c.address.Port(), c.port) << c.dotted;
    EXPECT_EQ(c.address.IPAddr(), c.ip) << c.dotted;
  }
  // The class must add no data of its own, as it stands in for the platform structure.
  static_assert(sizeof(CSocketAddress) == sizeof(sockaddr_in));
}

TEST(SocketAddress, ComparisonsAndRawCopies) {
  CSocketAddress a(L"10.0.0.1", 21), b(L"10.0.0.1", 2121), c(L"10.0.0.2", 21);
  // Equality ignores the port; ReallyEqual compares it too and answers 1 or 0.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_EQ(a.ReallyEqual(b), 0);
  EXPECT_EQ(a.ReallyEqual(CSocketAddress(L"10.0.0.1", 21)), 1);
  EXPECT_TRUE(a != c);
  // The order reads the stored address as a little-endian number.
  EXPECT_TRUE(CSocketAddress(L"9.0.0.1", 0) < CSocketAddress(L"10.0.0.2", 0));
  EXPECT_TRUE(CSocketAddress(L"2.0.0.1", 0) < CSocketAddress(L"1.0.0.2", 0));
  EXPECT_FALSE(CSocketAddress(L"1.0.0.2", 0) < CSocketAddress(L"2.0.0.1", 0));

  // Copies to and from the platform structures keep all sixteen bytes, family included.
  sockaddr raw{};
  // A family other than AF_INET shows that the constructor does not reset it.
  raw.sa_family = 1234;
  raw.sa_data[5] = 7;
  CSocketAddress copy(raw);
  sockaddr back = copy;
  EXPECT_EQ(back.sa_family, 1234);
  EXPECT_EQ(back.sa_data[5], 7);
  // The pointer conversion yields the object itself, not a copy.
  sockaddr* p = copy;
  EXPECT_EQ(static_cast<void*>(p), static_cast<void*>(&copy));
}

TEST(SocketUtility, StartupIsCountedAndInterfaceListNeedsRoom) {
  const int before = CSocketUtility::StartupCount();
  CSocketStartupData data;
  EXPECT_EQ(CSocketUtility::SocketInit(&data), 1);
  EXPECT_EQ(data.wVersion, 0x0202);
  // A null data pointer is accepted and still counts as a start.
  EXPECT_EQ(CSocketUtility::SocketInit(nullptr), 1);

  int count = 0;
  EXPECT_FALSE(CSocketUtility::GetInterfaceList(nullptr, &count));
  EXPECT_EQ(count, 0);
  std::vector<platform::net::InterfaceInfo> expected;
  ASSERT_TRUE(platform::net::GetInterfaceList(expected));
  // Seven spare entries prove that the call lowers `count` from the capacity to the number filled.
  std::vector<CInterfaceInfo> list(expected.size() + 7);
  count = static_cast<int>(list.size());
  ASSERT_TRUE(CSocketUtility::GetInterfaceList(list.data(), &count));
  EXPECT_EQ(count, static_cast<int>(expected.size()));
  bool loopback = false;
  for (int i = 0; i < count; ++i)
    if (list[i].iiAddress.AddressIn.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) loopback = true;
  EXPECT_TRUE(loopback);
  // Each list call starts and stops on its own.
  EXPECT_EQ(CSocketUtility::StartupCount(), before + 2);

  EXPECT_EQ(CSocketUtility::SocketShutDown(), 0);
  EXPECT_EQ(CSocketUtility::SocketShutDown(), 0);
  EXPECT_EQ(CSocketUtility::StartupCount(), before);
  // Only from zero is one more stop unmatched; otherwise it would consume a start made elsewhere.
  if (before == 0) {
    EXPECT_EQ(CSocketUtility::SocketShutDown(), -1);
  }
}
