/*
 * Checks the in-memory store of server log lines, clients and IP bans. Clients are reached by
 * number through WithClient, which passes the callback the client, or null if there is none, and
 * returns the callback's result. Each test builds its own store, so they do not depend on order.
 */
#include "bowsprit/objects/live_server_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bowsprit::CClientInfo;
using bowsprit::CLiveServerData;

// Both ends are included: 101 to 201 gives 101 entries.
std::vector<std::wstring> Numbered(const wchar_t* prefix, int from, int to) {
  std::vector<std::wstring> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_wstring(i));
  return out;
}

TEST(LiveServerData, ServerLogKeepsTheNewest101AfterTheCut) {
  CLiveServerData data;
  for (int i = 1; i <= 200; ++i) data.AddServerLog(L"line " + std::to_wstring(i));
  EXPECT_EQ(data.ServerLogs(), Numbered(L"line ", 1, 200));
  data.AddServerLog(L"line 201");
  EXPECT_EQ(data.ServerLogs(), Numbered(L"line ", 101, 201));
}

TEST(LiveServerData, ClientLogIsCutAndHistoriesAreNot) {
  CLiveServerData data;
  data.AddClient(5, L"anna", L"127.0.0.1", L"127.0.0.2", 46000.5);
  data.WithClient(5, [](CClientInfo* c) {
    ASSERT_NE(c, nullptr);
    for (int i = 1; i <= 250; ++i) c->AddClientLog(L"log " + std::to_wstring(i));
    for (int i = 1; i <= 1000; ++i) c->AddDownloadHistory(L"get " + std::to_wstring(i));
    c->AddUploadHistory(L"put 1");
    std::vector<std::wstring> log;
    c->CopyClientLog(log);
    // The cut at the 201st line leaves 101 (101..201), and 49 more follow.
    EXPECT_EQ(log, Numbered(L"log ", 101, 250));
    std::vector<std::wstring> downloads;
    c->CopyDownloadHistory(downloads);
    EXPECT_EQ(downloads, Numbered(L"get ", 1, 1000));
    std::wstring expected;
    // Each entry ends in CR LF, the last one too.
    for (const auto& d : downloads) expected += d + L"\r\n";
    EXPECT_EQ(c->GetDownloadHistoryText(), expected);
    EXPECT_EQ(c->GetUploadHistoryText(), L"put 1\r\n");
  });
}

TEST(LiveServerData, AddClientReplacesAndResetKeepsTheBans) {
  CLiveServerData data;
  data.AddClient(7, L"old", L"", L"", 0.0);
  data.WithClient(7, [](CClientInfo* c) { c->AddClientLog(L"from the old session"); });
  // Adding a number already in use starts a fresh client, with an empty log.
  data.AddClient(7, L"new", L"::1", L"::1", 1.0);
  data.AddClient(3, L"other", L"", L"", 0.0);
  data.WithClient(7, [](CClientInfo* c) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Username, L"new");
    std::vector<std::wstring> log;
    c->CopyClientLog(log);
    EXPECT_TRUE(log.empty());
  });
  // The numbers come back in ascending order, although 7 was added first.
  EXPECT_EQ(data.ClientIDs(), (std::vector<long>{3, 7}));
  data.DelClient(3);
  // Removing an unknown number does nothing.
  data.DelClient(99);
  EXPECT_EQ(data.ClientIDs(), (std::vector<long>{7}));

  for (const wchar_t* a : {L"10.0.0.1", L"10.0.0.01", L"10.0.0.1", L"::1"}) data.AddIPBan(a);
  EXPECT_EQ(data.IPBanList(), (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.01", L"::1"}));
  data.RemoveIPBan(L"10.0.0.01");
  data.RemoveIPBan(L"10.0.0.9");
  data.AddServerLog(L"a line");
  data.Reset();
  EXPECT_TRUE(data.ClientIDs().empty());
  EXPECT_TRUE(data.ServerLogs().empty());
  EXPECT_EQ(data.IPBanList(), (std::vector<std::wstring>{L"10.0.0.1", L"::1"}));
  // The callback runs even for a missing client, so it has to handle null.
  EXPECT_TRUE(data.WithClient(7, [](CClientInfo* c) { return c == nullptr; }));
}

}  // namespace
