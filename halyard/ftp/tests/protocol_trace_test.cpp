#include <gtest/gtest.h>

#include <vector>

#include "halyard/ftp/protocol_trace.h"

using namespace halyard;

namespace {

struct Sent {
  std::list<uint32_t> to;
  int32_t type;
  int32_t code;
  std::wstring text;
  bool suppress;
};

class ProtocolTrace : public testing::Test {
 protected:
  void SetUp() override {
    SetTraceSink([this](const std::list<uint32_t>& to, const CTraceMessage& m, bool suppress) {
      sent.push_back({to, m.type, m.code, m.ToString({}), suppress});
    });
  }
  void TearDown() override { SetTraceSink(nullptr); }
  std::vector<Sent> sent;
};

TEST_F(ProtocolTrace, NotesReachWatchersAndAreKeptForReplay) {
  CProtocolTrace trace;
  trace.SendEventMessage(kTraceConnected, 1, {});
  EXPECT_TRUE(sent.empty());  // nobody watches yet
  trace.AddClient(7, L"<SESSION_DATA/>");
  // The replay of the connect message, the running trace message, then the state message.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].code, kTraceConnected);
  EXPECT_TRUE(sent[0].suppress);
  EXPECT_EQ(sent[1].code, kTraceLine);
  EXPECT_EQ(sent[2].type, kProtocolStateMessageType);
  sent.clear();

  trace.SendLine(L"NOOP\r\n", 3);
  trace.SendProtocolMessage(L"", kTraceKeepAlive, 3);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, kTraceLine);
  EXPECT_EQ(sent[0].text, L"NOOP\r\n");
  EXPECT_EQ(sent[0].to, std::list<uint32_t>{7});
  EXPECT_FALSE(sent[0].suppress);
  EXPECT_EQ(trace.CacheSize(), 2u);  // lines are never stored as messages of their own
  EXPECT_EQ(trace.IndexSize(), 1u);

  // A second watcher gets the cache, then the running trace message, then the state.
  sent.clear();
  trace.AddClient(8, {});
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].code, kTraceConnected);
  EXPECT_EQ(sent[1].code, kTraceKeepAlive);
  EXPECT_EQ(sent[2].code, kTraceLine);
  EXPECT_EQ(sent[2].text, L"NOOP\r\n");
  EXPECT_EQ(sent[3].type, kProtocolStateMessageType);
  for (const Sent& s : sent) EXPECT_EQ(s.to, std::list<uint32_t>{8});

  // Watchers removed: the note is still kept.
  trace.RemoveAllClients();
  sent.clear();
  trace.SendProtocolMessage(L"note", kTraceNote, 3);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(trace.CacheSize(), 3u);
}

TEST_F(ProtocolTrace, WithoutCachingOnlyConnectLoginAndDisconnectAreKept) {
  CProtocolTrace trace;
  trace.SetCaching(false);
  trace.SendEventMessage(kTraceConnected, 1, {});
  trace.SendEventMessage(kTraceLogin, 3, L"alice");
  trace.SendLine(L"PWD\r\n", 3);
  trace.SendLine(L"257 \"/\" is the current directory\r\n", 3);
  trace.SendProtocolMessage(L"/", kTraceFolder, 3);
  trace.SendTransferMessage(CTraceMessage{});
  trace.SendEventMessage(kTraceDisconnected, 7, L"User Quit");
  EXPECT_EQ(trace.CacheSize(), 3u);
  EXPECT_EQ(trace.IndexSize(), 3u);
  EXPECT_FALSE(trace.TrimCacheProtocolMsgs());
  trace.AddClient(1, {});
  // connect, login, disconnect, then the trace message holding only the latest line, then state.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].code, kTraceLine);
  EXPECT_EQ(sent[3].text, L"257 \"/\" is the current directory\r\n");
  EXPECT_EQ(sent[4].type, kProtocolStateMessageType);
}

TEST_F(ProtocolTrace, AddClientOnAnEmptyCacheSendsTheStateOnly) {
  CProtocolTrace trace;
  trace.SendLine(L"USER x\r\n", 1);
  trace.AddClient(3, {});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, kProtocolStateMessageType);
  // Several watchers at once replay the index to the whole list.
  sent.clear();
  trace.SendEventMessage(kTraceLogin, 3, L"bob");
  sent.clear();
  trace.AddClients({4, 5}, {});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, kTraceLogin);
  EXPECT_EQ(sent[0].to, (std::list<uint32_t>{4, 5}));
  EXPECT_EQ(trace.GetWatchers(), (std::list<uint32_t>{3, 4, 5}));
}

TEST_F(ProtocolTrace, TrimsRemoveAtMostAHundredOfTheOldestTrimmable) {
  struct Case {
    const char* name;
    int kept;       // connect/login/disconnect messages first
    int trimmable;  // then folder changes
    size_t cacheAfter;
  } cases[] = {
      {"exactly 600 is left alone", 0, 600, 600},
      {"601 folder changes lose the 100 oldest", 0, 601, 501},
      {"650 kept kinds and 50 trimmable", 650, 50, 650},
      {"kept kinds are never picked", 700, 0, 700},
  };
  for (const auto& c : cases) {
    CProtocolTrace trace;
    for (int i = 0; i < c.kept; ++i) trace.SendEventMessage(kTraceLogin, 3, {});
    for (int i = 0; i < c.trimmable; ++i) trace.SendProtocolMessage(std::to_wstring(i), kTraceFolder, 3);
    EXPECT_TRUE(trace.TrimCacheProtocolMsgs()) << c.name;
    EXPECT_EQ(trace.CacheSize(), c.cacheAfter) << c.name;
  }
  // The oldest are the ones removed.
  CProtocolTrace trace;
  for (int i = 0; i < 601; ++i) trace.SendProtocolMessage(std::to_wstring(i), kTraceFolder, 3);
  trace.TrimCacheProtocolMsgs();
  trace.AddClient(9, {});
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().text, L"100");
  // Transfer reports are trimmed from both lists; the index trim leaves the cache alone.
  CProtocolTrace reports;
  for (int i = 0; i < 650; ++i) reports.SendTransferMessage(CTraceMessage{});
  reports.TrimIndexProtocolMsgs();
  EXPECT_EQ(reports.IndexSize(), 550u);
  EXPECT_EQ(reports.CacheSize(), 650u);
  reports.TrimCacheProtocolMsgs();
  EXPECT_EQ(reports.CacheSize(), 550u);
  EXPECT_EQ(reports.IndexSize(), 550u);  // the same oldest reports were already out of the index
  reports.ClearCacheProtocolMsgs();
  EXPECT_EQ(reports.CacheSize(), 0u);
}

TEST_F(ProtocolTrace, AWatcherAddedAgainGetsEachMessageOnce) {
  // The whole list of subscribed administrators is handed to every session again when one more
  // subscribes: those already watching must not be listed twice, or they get every message
  // twice and the lists grow with each subscription.
  CProtocolTrace trace;
  trace.AddClient(3, {});
  trace.AddClients({3, 4}, {});
  trace.AddClients({3, 4, 5}, {});
  trace.AddClient(4, {});
  EXPECT_EQ(trace.GetWatchers(), (std::list<uint32_t>{3, 4, 5}));
  sent.clear();
  trace.SendLine(L"NOOP\r\n", 3);
  trace.SendProtocolMessage(L"", kTraceKeepAlive, 3);
  trace.SendState();
  ASSERT_EQ(sent.size(), 3u);
  for (const Sent& s : sent) EXPECT_EQ(s.to, (std::list<uint32_t>{3, 4, 5}));
}

TEST_F(ProtocolTrace, AFloodOfNotesBetweenTrimsStaysBounded) {
  // A client can send thousands of NOOP or CWD lines a second while the trim runs once a
  // minute: the cache must not grow with them. The oldest trimmable messages make room; the
  // kept kinds and the newest notes stay.
  CProtocolTrace trace;
  trace.SendEventMessage(kTraceConnected, 1, {});
  trace.SendEventMessage(kTraceLogin, 3, L"bob");
  const int flood = static_cast<int>(CProtocolTrace::kCacheLimit) * 5;
  for (int i = 0; i < flood; ++i) trace.SendProtocolMessage(std::to_wstring(i), kTraceKeepAlive, 3);
  for (int i = 0; i < flood; ++i) trace.SendTransferMessage(CTraceMessage{});
  for (int i = 0; i < flood; ++i) trace.SendProtocolMessage(std::to_wstring(i), kTraceFolder, 3);
  EXPECT_EQ(trace.CacheSize(), CProtocolTrace::kCacheLimit);
  EXPECT_LE(trace.IndexSize(), CProtocolTrace::kCacheLimit);
  sent.clear();
  trace.AddClient(9, {});
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].code, kTraceConnected);
  EXPECT_EQ(sent[1].code, kTraceLogin);
  // The replay ends with the newest note, then the running trace and the state.
  EXPECT_EQ(sent[sent.size() - 3].text, std::to_wstring(flood - 1));
}

TEST(TraceMessage, TextFormsAndBoundedHistory) {
  CTraceMessage m;
  m.messageTime = 46000.5;  // 12:00:00
  m.AddMessage(L"one\r\ntwo\r\n", true);
  EXPECT_EQ(m.ToString({}), L"one\r\ntwo\r\n");
  EXPECT_EQ(m.ToString(L"%H:%M:%S -"), L"12:00:00 - one\r\n12:00:00 - two\r\n");
  for (int i = 0; i < 250; ++i) m.AddMessage(std::to_wstring(i) + L"\r\n", false);
  EXPECT_EQ(m.lines.size(), CTraceMessage::kMaxLines);
  EXPECT_EQ(m.lines.front(), L"50\r\n");
}

}  // namespace
