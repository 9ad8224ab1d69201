#pragma once
// The installer that runs a package description: places its files, calls its actions and answers
// their properties and messages.
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "install/gunwale/installer.h"

namespace runner {

// How questions are answered: from the given answers first, then 0 under `quiet` (no user
// interface), else on the terminal.
struct Interface {
  bool quiet = false;
  std::deque<int> answers;
};

class Session : public gunwale::Installer, public gunwale::Window {
 public:
  Session(Interface ui, std::ostream& out) : m_ui(std::move(ui)), m_out(out) {}
  std::map<std::wstring, std::wstring> properties;

  std::wstring GetProperty(const std::wstring& name) override;
  int ProcessMessage(uint32_t type, const gunwale::Record& record) override;
  int MessageBox(const std::wstring& text, const std::wstring& caption, uint32_t buttons) override;
  void ShowProgress(const std::wstring& title) override;

 private:
  int Ask(const std::wstring& text, uint32_t buttons);
  Interface m_ui;
  std::ostream& m_out;
};

// The text of a record: its template with each "[n]" replaced by field n, or without a template
// the fields "1: ... 2: ..." as the installer writes them.
std::wstring FormatRecord(const gunwale::Record& record);

// An answer given as a number or as "yes", "no", "ok"; false for anything else.
bool ParseAnswer(const std::string& text, int& answer);

const gunwale::Export* FindExport(const std::string& name);

struct Package {
  std::vector<std::string> files;  // beside the package description, placed in the folder
  std::vector<std::string> installActions, removeActions;
};

// Reads a package description; false with the reason.
bool LoadPackage(const std::string& path, Package& package, std::string& error);

// Each answers the process exit code.
int Install(const std::string& packagePath, const std::string& folder, Session& session, std::ostream& err);
int Remove(const std::string& packagePath, const std::string& folder, Session& session, std::ostream& err);
int Call(const std::string& name, long argument, Session& session, std::ostream& err);

}  // namespace runner
