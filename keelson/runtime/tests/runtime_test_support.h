/*
 * Points the program at a throwaway directory through two environment variables for the life of a
 * ScratchHome object. The object has to exist before the tested code looks at those variables. The
 * free functions then read files back whole and count matches in the decoded log text.
 */
#pragma once
// Shared by the runtime's tests: a private temporary folder that is also the program folder and
// holds the event capture file, and file helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "keelson/runtime/log/ftp_logger.h"
#include "platform/text/text.h"

namespace runtime_test {

class ScratchHome {
 public:
  ScratchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-rt-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so it needs the writable string.
    const char* d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    m_dir = d ? d : "";
    setenv("ORVIK_HOME", m_dir.c_str(), 1);
    setenv("ORVIK_EVENTLOG", Events().c_str(), 1);
  }
  ~ScratchHome() {
    // The logger goes first, while the folder and the variables still exist.
    CFTPLogger::ReleaseSingleton();
    CFTPLogger::SetTimeSource(nullptr);
    unsetenv("ORVIK_EVENTLOG");
    unsetenv("ORVIK_HOME");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::string& Dir() const { return m_dir; }
  std::string Events() const { return m_dir + "/events.log"; }
  std::string ServerLogs() const { return m_dir + "/Server Logs"; }

 private:
  std::string m_dir;
};

// A file that cannot be opened reads as an empty string.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The text of the current server-log file, decoded.
inline std::wstring ServerLogText() {
  auto log = CFTPLogger::GetSingleton(false);
  std::string bytes = ReadAll(platform::text::ToUtf8(log->GetFileName()));
  return CFTPLogger::m_bUseUnicode ? platform::text::FromUtf16Le(bytes) : platform::text::FromAnsi(bytes);
}

// Matches do not overlap: "aa" counts twice in "aaaa". The needle must not be empty, because the
// search moves on by its length.
inline size_t CountOf(const std::wstring& hay, const std::wstring& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::wstring::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace runtime_test
