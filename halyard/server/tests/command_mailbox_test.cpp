// The request block as writers fill it and the service reads it: argument forms at their
// offsets, texts bounded by the text area, and the reply flag.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halyard/server/command_mailbox.h"

namespace halyard::mailbox {
namespace {

TEST(CommandMailboxBlock, ArgumentsRoundTripAtTheirOffsets) {
  std::vector<uint8_t> block(kBlockSize, 0xAB);
  WriteBlock(block.data(), kKickAddress, Argument::Text("10.0.0.7"), Argument::Flag(true));
  int32_t code = 0;
  std::memcpy(&code, block.data() + 0x10, 4);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(block[0x14], kText);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 0x24)), "10.0.0.7");
  EXPECT_EQ(block[0x224], kFlag);
  EXPECT_EQ(block[0x22C], 0xFF);
  EXPECT_EQ(block[0x22D], 0xFF);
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
  WriteBlock(block.data(), kKickAccount, Argument::Text(std::string(600, 'x')), Argument::Flag(false));
  const Argument first = ReadArgument(block.data(), 0);
  EXPECT_EQ(first.value, 600);
  EXPECT_EQ(first.text, std::string(512, 'x'));
  // The next slot is untouched by the overlong text.
  EXPECT_EQ(block[0x224], kFlag);
}

}  // namespace
}  // namespace halyard::mailbox
