// One layout for the service, the automation server and the tools: every offset of the command
// mailbox and the statistics map as the service and its readers exchange them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "keelson/runtime/shared/command_mailbox.h"
#include "keelson/runtime/shared/server_data_map.h"

namespace keelson {
namespace {

// One check: the header's constant goes in `offset`, the literal it must equal in `expected`, and
// `what` is the label a failure prints. Sizes and request codes are checked through the same
// shape.
struct Pin {
  const char* what;
  size_t offset, expected;
};

TEST(SharedLayout, EveryOffsetIsWhereTheOtherSideReadsIt) {
  namespace m = mailbox;
  namespace s = serverdata;
  // The literals can be checked by addition. A slot takes 16 + 512 = 528 bytes, so those after 20
  // start at 548, 1076 and 1604. In the map, the listening text at 5120 runs for 8192 bytes up to
  // 13312, where offline starts. The start time has eight bytes from 13348, which is no multiple
  // of eight, so a naturally aligned struct with a 64-bit field there would not reproduce this
  // layout.
  const Pin pins[] = {
      {"mailbox size", m::kBlockSize, 13392},
      {"request id", m::kRequestIdOffset, 0},
      {"request id size", m::kRequestIdSize, 16},
      {"code", m::kCodeOffset, 16},
      {"argument 1", m::kSlotOffsets[0], 20},
      {"argument 2", m::kSlotOffsets[1], 548},
      {"argument 3", m::kSlotOffsets[2], 1076},
      {"reply", m::kSlotOffsets[m::kReplySlot], 1604},
      {"slot value", m::kValueOffset, 8},
      {"slot text", m::kTextOffset, 16},
      {"text size", m::kTextSize, 512},
      {"request sequence", m::kRequestSequenceOffset, 0x0854},
      {"answered sequence", m::kAnsweredSequenceOffset, 0x0858},
      {"map size", s::kSize, 13392},
      {"server name", s::kServerName, 0},
      {"version", s::kVersion, 1024},
      {"time-zone name", s::kTimeZoneName, 2048},
      {"program folder", s::kProgramFolder, 3072},
      {"reserved", s::kReserved, 4096},
      {"listening", s::kListening, 5120},
      {"text size", s::kTextSize, 1024},
      {"listening size", s::kListeningSize, 8192},
      {"offline", s::kOffline, 13312},
      {"clients", s::kClients, 13316},
      {"files down", s::kFilesDown, 13320},
      {"files up", s::kFilesUp, 13324},
      {"KB down", s::kKBDown, 13328},
      {"KB up", s::kKBUp, 13332},
      {"active downloads", s::kActiveDownloads, 13336},
      {"active uploads", s::kActiveUploads, 13340},
      {"time-zone bias", s::kTimeZoneBias, 13344},
      {"start time", s::kStartTime, 13348},
      {"site open", s::kSiteOpen, 13356},
      {"peak down", s::kPeakDown, 13360},
      {"peak up", s::kPeakUp, 13368},
      {"current down", s::kCurrentDown, 13376},
      {"current up", s::kCurrentUp, 13384},
  };
  // EXPECT rather than ASSERT, so that one run names every constant that moved.
  for (const Pin& p : pins) EXPECT_EQ(p.offset, p.expected) << p.what;
  // The sequence words lie in the reserved space after the reply's area.
  EXPECT_GE(m::kRequestSequenceOffset, m::kSlotOffsets[m::kReplySlot] + m::kTextOffset + m::kTextSize);
  // The request codes, as both sides send and serve them.
  const Pin codes[] = {{"open site", m::kOpenSite, 1},          {"close site", m::kCloseSite, 2},
                       {"refresh", m::kRefreshAccounts, 3},     {"off-line", m::kTakeOffline, 4},
                       {"on-line", m::kBringOnline, 5},         {"kick id", m::kKickConnection, 6},
                       {"kick ip", m::kKickAddress, 7},         {"kick user", m::kKickAccount, 8},
                       {"reload", m::kReloadServerSettings, 9}, {"remove ban", m::kRemoveServerBan, 10}};
  for (const Pin& p : codes) EXPECT_EQ(p.offset, p.expected) << p.what;
}

// One reader is kept through three states: no map yet, a filled map, and a fresh map under the
// same name after the first has gone.
TEST(ServerDataReader, ReadsTheFieldsOfTheServicesMapAndFollowsANewOne) {
  // Set before the first mapping is tried. The process id in the value gives concurrent runs
  // different names.
  setenv("ORVIK_IPC_NAMESPACE", ("keelson-stats-test-" + std::to_string(getpid())).c_str(), 1);
  serverdata::CServerDataReader reader;
  EXPECT_FALSE(reader.Map());
  {
    platform::ipc::SharedMemory map;
    ASSERT_TRUE(map.Create(serverdata::kName, serverdata::kSize));
    const int32_t clients = 7;
    std::memcpy(map.Data() + serverdata::kClients, &clients, sizeof clients);
    // One byte, 0xE9, stands for the accented letter, so the text must be read as single-byte
    // characters: as UTF-8 it would be malformed. `sizeof name` is 5 and copies the terminating
    // zero too.
    const char name[] = "caf\xe9";
    std::memcpy(map.Data() + serverdata::kServerName, name, sizeof name);
    // The earlier failed attempt must not stick: the same reader finds the map now that it exists.
    ASSERT_TRUE(reader.Map());
    EXPECT_EQ(reader.Int(serverdata::kClients), 7);
    EXPECT_EQ(reader.Text(serverdata::kServerName), L"caf\u00e9");
  }
  // The service restarted: its new map is opened again.
  platform::ipc::SharedMemory again;
  ASSERT_TRUE(again.Create(serverdata::kName, serverdata::kSize));
  ASSERT_TRUE(reader.Map());
  // Zero, not the 7 written before, shows that the reader has let go of the first map and reads
  // the new one, which nothing has written to.
  EXPECT_EQ(reader.Int(serverdata::kClients), 0);
  unsetenv("ORVIK_IPC_NAMESPACE");
}

}  // namespace
}  // namespace keelson
