#pragma once
// What the platform layer knows of the program that uses it: the names of the environment
// variables it reads, its default folders and services, and the program's version. Each program
// (and each test binary) hands them over once, before its first other platform call and before
// it starts a thread; until then the layer reads no variable and has no defaults.
#include <string>

namespace platform {

struct Settings {
  // Environment variables (empty: none is read).
  std::string homeVariable;          // a folder that stands for the program's own folder
  std::string eventLogVariable;      // a file that receives a copy of every event-log entry
  std::string stateFolderVariable;   // the folder of the service control records
  std::string serviceKeyVariable;    // the key of the service a started program serves
  std::string ipcNamespaceVariable;  // a prefix of shared-memory names

  // Defaults.
  std::string defaultStateFolder;  // when stateFolderVariable names nothing
  std::string defaultPamService;   // the PAM service of operating-system logons

  // The program's version.
  int versionMajor = 0, versionMinor = 0, versionPatch = 0;
};

void Configure(const Settings& settings);
const Settings& Configuration();

// The value of the variable `name` names, when both are non-empty; else null.
const char* Variable(const std::string& name);

}  // namespace platform
