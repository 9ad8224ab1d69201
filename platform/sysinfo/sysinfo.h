#pragma once
// Facts about the host and this installation: names, the program folder, the compiled-in version.
#include <string>

namespace platform::sysinfo {

// The folder that holds what the system keeps "beside the program" (config.xml, the database,
// "Server Logs", ...): the folder the configured home variable names when it is set, else the
// folder of the running executable.
// No trailing slash.
std::wstring ProgramFolder();

// ProgramFolder() + "/" + name.
std::wstring BesideProgram(const std::wstring& name);

// The program's configured version, as "major.minor.patch".
std::wstring Version();
void VersionParts(int& major, int& minor, int& patch);

// The host name without its domain, and the DNS domain (empty when none is known).
std::wstring ComputerName();
std::wstring DnsDomain();

}  // namespace platform::sysinfo
