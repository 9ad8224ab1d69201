/*
 * Answers where the program lives, its version and the host's names, working on UTF-8 bytes and
 * widening them last. Configuration and environment are read on each call, so a change shows in
 * the next answer.
 */
#include "platform/sysinfo/sysinfo.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "platform/config/config.h"
#include "platform/text/text.h"

namespace platform::sysinfo {
namespace {

// File names are UTF-8 on disk.
std::wstring Widen(const std::string& s) { return platform::text::FromUtf8(s); }

std::string ExeFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  // "/opt/a/prog" gives "/opt/a"; "/prog" gives "/" instead of an empty string.
  return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string HostName() {
  // The zeroed buffer and the spare byte keep the name terminated even when it is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::wstring ProgramFolder() {
  std::string dir;
  if (const char* home = Variable(Configuration().homeVariable)) dir = home;
  else dir = ExeFolder();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return Widen(dir);
}

std::wstring BesideProgram(const std::wstring& name) {
  std::wstring dir = ProgramFolder();
  // The root folder already ends in a slash, so "/" and "x" give "/x".
  if (dir != L"/") dir += L'/';
  return dir + name;
}

std::wstring Version() {
  const Settings& s = Configuration();
  return Widen(std::to_string(s.versionMajor) + "." + std::to_string(s.versionMinor) + "." +
               std::to_string(s.versionPatch));
}

void VersionParts(int& major, int& minor, int& patch) {
  const Settings& s = Configuration();
  major = s.versionMajor;
  minor = s.versionMinor;
  patch = s.versionPatch;
}

std::wstring ComputerName() {
  std::string h = HostName();
  auto dot = h.find('.');
  return Widen(dot == std::string::npos ? h : h.substr(0, dot));
}

std::wstring DnsDomain() {
  std::string h = HostName();
  // "a.b.c" gives "b.c". The resolver is asked only for a name without a dot, and a failed lookup
  // leaves the domain empty.
  if (auto dot = h.find('.'); dot != std::string::npos) return Widen(h.substr(dot + 1));
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  std::string domain;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname) {
      std::string c = res->ai_canonname;
      if (auto dot = c.find('.'); dot != std::string::npos) domain = c.substr(dot + 1);
    }
    freeaddrinfo(res);
  }
  return Widen(domain);
}

}  // namespace platform::sysinfo
