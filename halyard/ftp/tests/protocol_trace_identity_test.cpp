/*
 * Checks that a trace puts the session's identity on the messages it sends and picks the right one
 * of two sinks. The fixture installs both sinks and appends what arrives to one list, tagged with
 * its route, so order, route and identity can be read together. The test first sends with no
 * watcher, then adds one and looks at the replay.
 */
#include <gtest/gtest.h>

#include <vector>

#include "halyard/ftp/protocol_trace.h"

using namespace halyard;

namespace {

struct Seen {
  bool watched;
  int32_t code;
  CTraceIdentity who;
  bool suppress;
};

class TraceIdentity : public testing::Test {
 protected:
  void SetUp() override {
    SetTraceSink([this](const std::list<uint32_t>&, const CTraceMessage& m, bool s) {
      seen.push_back({true, m.code, m.who, s});
    });
    SetUnwatchedTraceSink([this](const std::list<uint32_t>& to, const CTraceMessage& m, bool s) {
      EXPECT_TRUE(to.empty());
      seen.push_back({false, m.code, m.who, s});
    });
  }
  void TearDown() override {
    // Both sinks capture this fixture, so they are cleared before it is destroyed.
    SetUnwatchedTraceSink(nullptr);
    SetTraceSink(nullptr);
  }
  std::vector<Seen> seen;
};

}  // namespace

TEST_F(TraceIdentity, EveryMessageCarriesTheSessionAndMessagesNobodyWatchesStillLeave) {
  CProtocolTrace trace;
  CTraceIdentity who;
  who.protocolId = 41;
  who.remoteAddress = 0x7F000001;
  who.remotePort = 50123;
  trace.SetIdentity(who);
  trace.SendEventMessage(kTraceConnected, 1, {});
  trace.SetUser(12, L"demo");
  trace.SendEventMessage(kTraceLogin, 2, L"demo");
  trace.SendProtocolMessage({}, kTraceFolder, 2, L"/pub");
  CTraceMessage report;
  report.code = 4;
  trace.SendTransferMessage(report);
  // Nobody watches: each new message goes out once for its activity line, not as a replay.
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.watched);
    EXPECT_FALSE(s.suppress);
    EXPECT_EQ(s.who.protocolId, 41);
    EXPECT_EQ(s.who.remotePort, 50123);
  }
  // A message carries the identity as it stood when sent: the connect left before SetUser, so its
  // name is empty, while the later report has user 12.
  EXPECT_EQ(seen[0].who.userName, L"");
  EXPECT_EQ(seen[1].who.userName, L"demo");
  EXPECT_EQ(seen[3].who.userId, 12);
  // A watcher gets the replays (kept messages and the state) through the watched sink only.
  seen.clear();
  trace.AddClient(7, {});
  ASSERT_FALSE(seen.empty());
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.watched);
    EXPECT_TRUE(s.suppress);
    EXPECT_EQ(s.who.protocolId, 41);
  }
}
