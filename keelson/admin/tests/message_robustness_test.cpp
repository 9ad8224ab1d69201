// Lines of any content must neither stall the lexer nor break a message parser: a connection
// hands every line it receives to them.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keelson/admin/control_message.h"
#include "keelson/admin/ipc_scanner.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/tests/block_test_support.h"
#include "keelson/admin/transfer_message.h"

namespace {

// Builds a line that is close enough to real input to get past the keyword. Three lines in four
// start with a table keyword, two in three of those get a blank after it, then come 0 to 40 random
// pieces, and four in five end in a line break.
std::wstring RandomLine(std::mt19937& rng) {
  static const wchar_t pieces[] = L" ,\r\n0123456789+-#=/:.abcXYZ_\t\x00e9\x4e2d";
  std::uniform_int_distribution<int> lengthOf(0, 40);
  // The array size counts the terminating NUL, so the last index picks that NUL and lines can
  // carry one in the middle.
  std::uniform_int_distribution<int> pieceOf(0, static_cast<int>(sizeof pieces / sizeof pieces[0]) - 1);
  std::uniform_int_distribution<int> keywordOf(0, CIPCScanner::KEYWORD_COUNT - 1);
  std::wstring line;
  if (rng() % 4 != 0) {
    line = CIPCScanner::kwlp_table[keywordOf(rng)];
    if (rng() % 3 != 0) line += L' ';
  }
  const int length = lengthOf(rng);
  for (int i = 0; i < length; ++i) line += pieces[pieceOf(rng)];  // NUL included
  if (rng() % 5 != 0) line += L"\r\n";
  return line;
}

TEST(AdminRobustness, EveryTokenMovesOnUntilTheEnd) {
  std::mt19937 rng(20261219);
  for (int n = 0; n < 3000; ++n) {
    const std::wstring line = RandomLine(rng);
    for (auto type : {CIPCScanner::SCAN_DEFAULT, CIPCScanner::SCAN_KEYWORD, CIPCScanner::SCAN_STRING}) {
      CIPCScanner scanner(line);
      for (size_t steps = 0;; ++steps) {
        // Each token before the end must consume at least one character, so a line of 3 characters
        // allows steps 0 to 2 for tokens and step 3 for the end. A higher count means the scanner
        // stalls.
        ASSERT_LE(steps, line.size()) << "no progress";
        const int32_t before = scanner.Position();
        const CIPCScanner::_Token t = scanner.next_token(type);
        // An end token that still moved the position counts as progress, and the loop asks once
        // more.
        if (t.kind == CIPCScanner::TK_END && scanner.Position() == before) break;
        ASSERT_GT(scanner.Position(), before);
        ASSERT_LE(scanner.Position(), static_cast<int32_t>(line.size()));
      }
    }
  }
}

TEST(AdminRobustness, ParsersSurviveAnyLine) {
  std::vector<std::unique_ptr<CMessage>> messages;
  messages.push_back(std::make_unique<CControlMessage>());
  messages.push_back(std::make_unique<CTransferMessage>());
  messages.push_back(std::make_unique<CServerMessage>());
  messages.push_back(std::make_unique<CServerReportMessage>());
  messages.push_back(std::make_unique<CProtocolMessage>());
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    const std::wstring line = RandomLine(rng);
    // The same objects take all 3000 lines, so values left by earlier lines stay in play for later
    // ones.
    for (auto& m : messages) {
      admin_test::FeedLine(*m, line);
      // Whatever was read, the message still writes a block of whole lines.
      const std::wstring block = m->GetTransferString({1});
      ASSERT_GE(block.size(), 2u);
      ASSERT_EQ(block.substr(block.size() - 2), L"\r\n");
      for (const std::wstring& l : admin_test::Lines(block)) {
        // The first CR or LF must be the closing pair: in "PING\r\n", 6 characters long, it sits
        // at index 4.
        ASSERT_EQ(l.find_first_of(L"\r\n"), l.size() - 2) << "a key line broke in two";
      }
    }
  }
}

}  // namespace
