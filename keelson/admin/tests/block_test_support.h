#pragma once
// Feeds a text block to a message line by line, the way a receiving connection does: each line
// through a fresh scanner, its first token read as a keyword; the begin line clears the message,
// key lines go to ParseTransferString, the end line ends the block.
#include <string>
#include <vector>

#include "keelson/admin/ipc_scanner.h"
#include "keelson/admin/message.h"

namespace admin_test {

// The lines of a block, each with its CR LF.
inline std::vector<std::wstring> Lines(const std::wstring& block) {
  std::vector<std::wstring> lines;
  size_t i = 0;
  while (i < block.size()) {
    size_t end = block.find(L"\r\n", i);
    end = end == std::wstring::npos ? block.size() : end + 2;
    lines.push_back(block.substr(i, end - i));
    i = end;
  }
  return lines;
}

// Answers of ParseTransferString for the key lines, in order.
inline std::vector<bool> FeedBlock(CMessage& message, const std::wstring& block) {
  std::vector<bool> answers;
  const CMessageTypeInfo* info = FindMessageType(message.GetMessageType());
  for (const std::wstring& line : Lines(block)) {
    CIPCScanner scanner(line);
    CIPCScanner::_Token token;
    if (!scanner.Match(CIPCScanner::TK_KEYWORD, token, CIPCScanner::SCAN_KEYWORD)) continue;
    if (info && token.keyword == info->beginKeyword) {
      message.ResetFields();
      continue;
    }
    if (info && token.keyword == info->endKeyword) break;
    answers.push_back(message.ParseTransferString(scanner, token.keyword, token));
  }
  return answers;
}

// Parses one key line (no begin or end line); the answer of ParseTransferString.
inline bool FeedLine(CMessage& message, const std::wstring& line) {
  CIPCScanner scanner(line);
  CIPCScanner::_Token token;
  if (!scanner.Match(CIPCScanner::TK_KEYWORD, token, CIPCScanner::SCAN_KEYWORD)) return false;
  return message.ParseTransferString(scanner, token.keyword, token);
}

// The three time lines of a message whose times are all `text`.
inline std::wstring TimeLines(const std::wstring& text) {
  return L"MESSAGE_TIME " + text + L"\r\nTRANSMISSION_TIME " + text + L"\r\nRECEPTION_TIME " + text + L"\r\n";
}

inline void SetTimes(CMessage& m, const CDateTime& t) {
  m.m_dtMessageTime = t;
  m.m_dtTransmissionTime = t;
  m.m_dtReceptionTime = t;
}

}  // namespace admin_test
