// MLST facts: the fact line formatter and the session user's "MLST" answers.
#include "halyard/accounts/mlst_facts.h"

#include <ctime>

#include "platform/text/text.h"

namespace halyard {
namespace {

using platform::com::DATE;
using platform::text::Format;

bool Selected(const CMLSTFactSelection& selection, int fact) {
  auto it = selection.find(fact);
  return it != selection.end() && it->second;
}

std::wstring TimeText(DATE date) {
  platform::com::DateParts p;
  if (!platform::com::DateToParts(date, p)) return {};
  return Format(L"%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

void AddTime(std::wstring& line, const wchar_t* fmt, const std::optional<DATE>& date) {
  if (!date) return;
  const std::wstring text = TimeText(*date);
  if (!text.empty()) line += Format(fmt, text.c_str());
}

}  // namespace

std::wstring FormatMLSTFactLine(const CMLSTFactSelection& selection, const CMLSTFacts& facts) {
  std::wstring line;
  if (Selected(selection, MLST_FACT_TYPE)) line += Format(L"type=%s;", facts.type.c_str());
  if (Selected(selection, MLST_FACT_CREATE)) AddTime(line, L"create=%s;", facts.created);
  if (Selected(selection, MLST_FACT_MODIFY)) AddTime(line, L"modify=%s;", facts.modified);
  if (Selected(selection, MLST_FACT_SIZE) && platform::text::EqualsNoCase(facts.type, L"file"))
    line += Format(L"size=%I64d;", static_cast<long long>(facts.size));
  if (Selected(selection, MLST_FACT_PERM)) line += Format(L"perm=%s;", facts.permissions.c_str());
  if (Selected(selection, MLST_FACT_UNIX_GROUP)) line += Format(L"unix.group=%s;", facts.group.c_str());
  if (Selected(selection, MLST_FACT_UNIX_OWNER)) line += Format(L"unix.owner=%s;", facts.owner.c_str());
  if (Selected(selection, MLST_FACT_LAST_ACCESS)) AddTime(line, L"windows.lastaccesstime=%s;", facts.accessed);
  if (Selected(selection, MLST_FACT_WIN32_EA)) line += Format(L"win32.ea=0x%08X;", facts.attributes);
  line += Format(L" %s\r\n", facts.name.c_str());
  return line;
}

std::wstring MLSTFilePermissions(uint32_t file) {
  std::wstring letters;
  if (file & 16) letters += L'f';  // RENAME
  if (file & 4) letters += L'a';   // APPEND
  if (file & 8) letters += L'd';   // DELETE
  if (file & 1) letters += L'r';   // READ
  if (file & 2) letters += L'w';   // WRITE
  return letters;
}

std::wstring MLSTFolderPermissions(uint32_t file, uint32_t folder) {
  std::wstring letters;
  if (file & 16) letters += L'f';     // file RENAME
  if (folder & 2) letters += L'c';    // CREATE
  if (folder & 4) letters += L'p';    // REMOVE
  if (folder & 1) letters += L'l';    // LIST
  if (!(folder & 8)) letters += L'e';  // not DENY
  return letters;
}

std::optional<DATE> MLSTTime(platform::fs::FileTime time, bool localTime) {
  int64_t seconds = 0, nanoseconds = 0;
  platform::fs::FileTimeToUnix(time, seconds, nanoseconds);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!(localTime ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) return std::nullopt;
  platform::com::DateParts parts;
  parts.year = tm.tm_year + 1900;
  parts.month = tm.tm_mon + 1;
  parts.day = tm.tm_mday;
  parts.hour = tm.tm_hour;
  parts.minute = tm.tm_min;
  parts.second = tm.tm_sec;
  DATE date = 0;
  if (!platform::com::PartsToDate(parts, date)) return std::nullopt;
  return date;
}

}  // namespace halyard
