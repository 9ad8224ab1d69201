/*
 * Names and writes a dump when the process faults. InstallCrashHandler does the work that needs
 * allocation and the C library's time functions in advance and leaves the results in static
 * buffers. CrashDumpFilter later joins them with the time of the fault, writes the report and then
 * tells the logs. Because the filter is registered as the last step of the installation, it finds
 * the buffers filled.
 */
#include "halyard/host/crash_dump.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "halyard/common/host_log.h"
#include "halyard/common/stop_event.h"
#include "platform/crash/crash.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

// Prepared by InstallCrashHandler: the crash filter runs in a signal handler and only copies.
char g_dumpBase[2048];
// Seconds to add to UTC for local time, such as 3600 for one hour east.
long g_utcOffset = 0;
// Larger than g_dumpBase, so that even a base of 2047 characters leaves room for the time and the
// extension.
char g_lastDump[2300];

// Advances the caller's pointer and cuts the text at end. It writes no terminator; the caller adds
// one.
void Append(char*& p, char* end, const char* s) {
  while (*s && p < end) *p++ = *s++;
}

// Writes both digits or nothing: 7 becomes "07". Only the last two digits of a larger number are
// kept.
void Append2(char*& p, char* end, int v) {
  if (p + 2 > end) return;
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// "%a_%d_%b_%H.%M.%S" of the local time, without the C library's locale or time-zone locks.
void CrashTimeText(char*& p, char* end) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = static_cast<long long>(ts.tv_sec) + g_utcOffset;
  long long days = t / 86400, secs = t % 86400;
  // Division rounds toward zero, so times before 1970 need a correction: -1 gives day 0 and second
  // -1, which becomes day -1 and second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Day 0 was a Thursday, index 4 in kDays.
  int wday = static_cast<int>((days + 4) % 7);
  if (wday < 0) wday += 7;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  // Counts in eras of 400 years, or 146097 days, with years that begin in March so that the leap
  // day comes last. Day 0 gives era 4, day 135080 of the era, year 369 and day 306 of that year.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March: day 306 gives month 10, which becomes January, and day 1.
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  Append(p, end, kDays[wday]);
  Append(p, end, "_");
  Append2(p, end, d);
  Append(p, end, "_");
  Append(p, end, kMonths[m - 1]);
  Append(p, end, "_");
  Append2(p, end, static_cast<int>(secs / 3600));
  Append(p, end, ".");
  Append2(p, end, static_cast<int>(secs / 60 % 60));
  Append(p, end, ".");
  Append2(p, end, static_cast<int>(secs % 60));
}

void CrashDumpFilter(const platform::crash::FaultInfo& info) {
  // Nothing more is delivered to engine objects from here on.
  RequestStopFromSignal();
  // The log and event-log writers below take locks; should one be held by the faulting thread,
  // the alarm ends the process instead of leaving it hanging.
  alarm(10);
  char* p = g_lastDump;
  // Keeps one byte back for the terminator.
  char* end = g_lastDump + sizeof g_lastDump - 1;
  Append(p, end, g_dumpBase);
  Append(p, end, "_");
  CrashTimeText(p, end);
  Append(p, end, ".dmp");
  *p = 0;
  // Refuses a symbolic link at this path and lets only the owner read the dump.
  int fd = ::open(g_lastDump, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Without a file there is no log line and no event either; the cleared path makes LastDumpPath
  // answer empty.
  if (fd < 0) {
    g_lastDump[0] = 0;
    return;
  }
  // Written before the log calls, so the report is already there if they block and the alarm ends
  // the process.
  platform::crash::WriteFaultReport(fd, info);
  ::close(fd);
  WriteServerLog(L" [ORVIK_FTP_SERVICE] Unhandled exception detected. Crash dump generated.\r\n");
  ReportServiceEvent(kEventError, kCategoryError, 115, {text::FromUtf8(g_lastDump)});
}

}  // namespace

std::wstring VersionText() {
  int major = 0, minor = 0, patch = 0;
  platform::sysinfo::VersionParts(major, minor, patch);
  return text::Format(L"%d.%d.%d.%d", major, minor, patch, 0);
}

std::wstring DumpBaseName() {
  char exe[PATH_MAX];
  // readlink adds no terminator, hence the spare byte. If it fails, the fixed name above is used.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string name = "halyard";
  if (n > 0) {
    exe[n] = 0;
    name = exe;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // A dot in first place is not taken for an extension: "ftpd.bin" becomes "ftpd", ".ftpd"
    // stays.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  }
  return platform::sysinfo::BesideProgram(text::FromUtf8(name)) + L"_" + VersionText();
}

void InstallCrashHandler() {
  std::string base = text::ToUtf8(DumpBaseName());
  std::snprintf(g_dumpBase, sizeof g_dumpBase, "%s", base.c_str());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  g_utcOffset = tm.tm_gmtoff;
  platform::crash::SetUnhandledHandler(CrashDumpFilter);
}

std::string LastDumpPath() { return g_lastDump; }

}  // namespace halyard
