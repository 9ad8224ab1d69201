/*
 * Turns a caught COM error into one line of text and appends it to an optional log file.
 * ReportComError formats the error, asks ComErrorLogPath whether a log is wanted, and hands the
 * stamped line to AppendComErrorLog. Both use the mutex of LogMutex, one after the other and not
 * nested, because a std::mutex cannot be locked twice by the same thread.
 */
#include "bowsprit/data/format_com_error.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/com/class_registry.h"
#include "platform/fs/append_file.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

// "bool bowsprit::CDatabaseUser::UpdateDatabase()" gives "bowsprit::CDatabaseUser::UpdateDatabase".
std::string MemberName(std::string_view function) {
  std::string_view name = function.substr(0, function.find('('));
  if (auto space = name.rfind(' '); space != std::string_view::npos) name.remove_prefix(space + 1);
  return std::string(name);
}

// One line per report: a line break inside a provider's description would start a false one.
void AppendOneLine(std::string& out, const std::string& text) {
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
}

}  // namespace

std::wstring FormatComError(const platform::com::ComError& e) {
  // The code passes through uint32_t first, so that a negative HRESULT is not sign-extended where
  // long has 64 bits: 0x80004005 prints as 80004005, not ffffffff80004005.
  std::wstring text =
      platform::text::Format(L"\tCode = %08lx", static_cast<unsigned long>(static_cast<uint32_t>(e.HResult())));
  text += L" Msg: ";
  text += e.ErrorMessage();
  text += L" Source: ";
  text += e.Source();
  text += L" Description: ";
  text += e.Description();
  return text;
}

std::string ComErrorLogPath() {
  const char* setting = std::getenv("ORVIK_COM_ERROR_LOG");
  if (!setting || !*setting || std::string_view(setting) == "0") return {};
  // Any other value, such as "1", falls through to the default file.
  if (setting[0] == '/') return setting;
  return platform::com::SocketFolder() + "/com-errors.log";
}

bool AppendComErrorLog(const std::string& path, const std::string& line, std::uintmax_t limit) {
  std::lock_guard<std::mutex> lock(LogMutex());
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // The 1 is the line break. With a limit of 100 and 90 bytes in the file, a 9-byte line still
  // fits and a 10-byte line moves the log. A missing or empty file is not moved, so a line longer
  // than the limit is still written.
  if (!ec && size > 0 && size + line.size() + 1 > limit) {
    std::filesystem::rename(path, path + ".1", ec);
    if (ec) return false;
  }
  int fd = platform::fs::OpenAppendFile(path);
  if (fd < 0) return false;
  const std::string data = line + "\n";
  bool written = platform::fs::AppendBytes(fd, data.data(), data.size());
  platform::fs::CloseFile(fd);
  return written;
}

void ReportComError(const platform::com::ComError& e, std::source_location where) {
  const std::wstring report = FormatComError(e);
  const std::string path = ComErrorLogPath();
  if (path.empty()) return;
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  {
    // localtime returns a pointer to storage shared by the process, so the lock lasts until
    // strftime has read it. The block must end before AppendComErrorLog takes the same mutex.
    std::lock_guard<std::mutex> lock(LogMutex());
    if (const std::tm* t = std::localtime(&now)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", t);
  }
  std::string line = std::string(stamp) + " " + MemberName(where.function_name());
  AppendOneLine(line, platform::text::ToUtf8(report));
  AppendComErrorLog(path, line, kComErrorLogLimit);
}

}  // namespace bowsprit
