#pragma once
// The crash filter: a fault that no guard takes writes a dump beside the program, a line in the
// server log and event 115, and stops the delivery to engine objects.
#include <string>

namespace halyard {

// "major.minor.patch.0" of the compiled-in version.
std::wstring VersionText();
// <program folder>/<program name without extension>_<version>.
std::wstring DumpBaseName();
// Installs the crash filter for faults that no guard takes.
void InstallCrashHandler();
// The path of the last dump written by the crash filter (empty when none).
std::string LastDumpPath();

}  // namespace halyard
