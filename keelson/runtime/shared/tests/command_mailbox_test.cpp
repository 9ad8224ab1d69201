// The command mailbox as writers fill it and the service reads it: argument forms at their
// offsets, texts bounded by the text area, the reply flag, and a writer that takes only the
// answer to its own request.
#include "keelson/runtime/shared/command_mailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/named_sync.h"

namespace keelson::mailbox {
namespace {

TEST(CommandMailboxBlock, ArgumentsRoundTripAtTheirOffsets) {
  std::vector<uint8_t> block(kBlockSize, 0xAB);
  WriteRequest(block.data(), kKickAddress, Argument::Text(L"10.0.0.7"), Argument::Flag(true));
  int32_t code = 0;
  std::memcpy(&code, block.data() + 0x10, 4);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(block[0x14], kText);
  EXPECT_EQ(block[0x1C], 8);  // the length
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 0x24)), "10.0.0.7");
  EXPECT_EQ(block[0x224], kFlag);
  EXPECT_EQ(block[0x22C], 0xFF);
  EXPECT_EQ(block[0x22D], 0xFF);
  EXPECT_EQ(block[0x434], kEmpty);
  EXPECT_EQ(block[0x644], kEmpty);
  const Argument first = ReadArgument(block.data(), 0), second = ReadArgument(block.data(), 1);
  EXPECT_EQ(first.text, "10.0.0.7");
  EXPECT_EQ(second.tag, kFlag);
  EXPECT_EQ(second.value, -1);
  EXPECT_EQ(ReadArgument(block.data(), 2).tag, kEmpty);
  SetReply(block.data(), true);
  EXPECT_EQ(block[0x644], kFlag);
  EXPECT_EQ(block[0x64C], 0xFF);
  ClearReply(block.data());
  EXPECT_EQ(block[0x644], kEmpty);
}

TEST(CommandMailboxBlock, ALongTextIsReadAsItsFirst512Bytes) {
  std::vector<uint8_t> block(kBlockSize, 0);
  WriteRequest(block.data(), kKickAccount, Argument::Text(std::wstring(600, L'x')), Argument::Flag(false));
  const Argument first = ReadArgument(block.data(), 0);
  EXPECT_EQ(first.value, 600);
  EXPECT_EQ(first.text, std::string(512, 'x'));
  // The next slot is untouched by the overlong text.
  EXPECT_EQ(block[0x224], kFlag);
}

TEST(CommandMailboxBlock, ATextCountsUtf16UnitsAndANumberLeavesTheTextArea) {
  std::vector<uint8_t> block(kBlockSize, 0);
  // U+1F600 takes two UTF-16 units and becomes one replacement character.
  WriteRequest(block.data(), kKickAccount, Argument::Text(L"f\u00fcr \U0001F600"), Argument::Flag(false));
  EXPECT_EQ(ReadArgument(block.data(), 0).value, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 0x24)), "f\xfcr ?");
  WriteRequest(block.data(), kKickConnection, Argument::Integer(5), Argument::Flag(true));
  EXPECT_EQ(ReadArgument(block.data(), 0).value, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 0x24)), "f\xfcr ?");
}

TEST(CommandMailboxBlock, EveryRequestGetsTheNextSequenceAndIsUnanswered) {
  std::vector<uint8_t> block(kBlockSize, 0);
  const uint32_t first = WriteRequest(block.data(), kOpenSite, {}, {});
  MarkAnswered(block.data(), first);
  const uint32_t second = WriteRequest(block.data(), kOpenSite, {}, {});
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(RequestSequence(block.data()), second);
  EXPECT_EQ(AnsweredSequence(block.data()), 0u);
  // The counter never comes back to 0, which stands for a writer without sequences.
  const uint32_t last = 0xFFFFFFFF;
  std::memcpy(block.data() + kRequestSequenceOffset, &last, sizeof last);
  EXPECT_EQ(WriteRequest(block.data(), kOpenSite, {}, {}), 1u);
  // Request ids differ.
  std::vector<uint8_t> other = block;
  WriteRequest(other.data(), kOpenSite, {}, {});
  EXPECT_NE(std::memcmp(block.data(), other.data(), kRequestIdSize), 0);
}

// A service's four objects in a namespace of the test's own.
class MailboxWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVIK_IPC_NAMESPACE", ("keelson-mailbox-test-" + std::to_string(getpid())).c_str(), 1);
    ASSERT_TRUE(map.Create(kMapName, kBlockSize));
    ASSERT_TRUE(mutex.Create(kMutexName));
    ASSERT_TRUE(request.Create(kRequestEventName));
    ASSERT_TRUE(reply.Create(kReplyEventName));
  }
  void TearDown() override { unsetenv("ORVIK_IPC_NAMESPACE"); }

  // Answers the request in the block as the service does.
  void Answer(bool value) {
    ASSERT_EQ(mutex.Lock(5000), platform::ipc::WaitResult::Acquired);
    SetReply(map.Data(), value);
    MarkAnswered(map.Data(), RequestSequence(map.Data()));
    reply.Set();
    mutex.Unlock();
  }

  platform::ipc::SharedMemory map;
  platform::ipc::NamedMutex mutex;
  platform::ipc::NamedEvent request, reply;
};

TEST_F(MailboxWriterTest, AWakeThatIsNotThisRequestsAnswerIsNotTakenForIt) {
  CMailboxWriter writer(30000);
  auto sent = std::async(std::launch::async, [&] { return writer.Send(kOpenSite, {}, {}); });
  ASSERT_TRUE(request.Wait(30000));
  // The reply event is set before the service has answered (as a reply left over by a writer
  // that died waiting, or anyone of the group, may set it). The writer must go on waiting.
  reply.Set();
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
  Answer(true);
  const CMailboxWriter::Outcome out = sent.get();
  EXPECT_EQ(out.status, CMailboxWriter::Status::Replied);
  EXPECT_EQ(out.reply.tag, kFlag);
  EXPECT_EQ(out.reply.value, -1);
}

TEST_F(MailboxWriterTest, AMutexWhoseHolderDiedIsFreedButNothingIsSent) {
  const pid_t child = fork();
  if (child == 0) {
    platform::ipc::NamedMutex m;
    _exit(m.Open(kMutexName) && m.Lock(5000) == platform::ipc::WaitResult::Acquired ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CMailboxWriter writer(5000);
  EXPECT_EQ(writer.Send(kCloseSite, {}, {}).status, CMailboxWriter::Status::MutexRecovered);
  EXPECT_EQ(RequestSequence(map.Data()), 0u);
  EXPECT_EQ(mutex.Lock(1000), platform::ipc::WaitResult::Acquired);
  mutex.Unlock();
}

TEST_F(MailboxWriterTest, NoServiceAnswersAtOnce) {
  map.Close();
  CMailboxWriter writer(30000);
  EXPECT_EQ(writer.Send(kOpenSite, {}, {}).status, CMailboxWriter::Status::NoMailbox);
}

}  // namespace
}  // namespace keelson::mailbox
