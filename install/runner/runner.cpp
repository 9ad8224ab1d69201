/*
 * Plays the installer's part for a package: reads its XML description, copies or deletes its
 * files, and runs the library's exports against a session. The description is loaded and its
 * actions are looked up before anything on disk changes, and the actions then reach back into the
 * session for properties, messages and questions. Installing places the files before running
 * actions, while removal runs actions first so that they can still stop it. Messages and answers
 * go to the session's output stream, while terminal prompts go to standard error.
 */
#include "install/runner/runner.h"

#include <filesystem>
#include <iostream>
#include <pugixml.hpp>

#include "platform/text/encoding.h"

namespace runner {
namespace {

using platform::text::FromUtf8;
using platform::text::ToUtf8;
namespace stdfs = std::filesystem;

// Any button value other than Yes/No is shown as OK.
const char* ButtonsName(uint32_t buttons) { return buttons == gunwale::kButtonsYesNo ? "Yes/No" : "OK"; }

// The folder as an absolute path with the trailing "/" that CustomActionData carries.
std::string FolderData(const std::string& folder) {
  // A relative folder is taken from the current directory and dots are folded away:
  // "/opt/x/../orvik" becomes "/opt/orvik/". A slash already at the end is kept and not doubled.
  std::string f = stdfs::absolute(folder).lexically_normal().string();
  if (f.empty() || f.back() != '/') f += '/';
  return f;
}

// Resolves every action before any runs, so that a package naming an unknown export does nothing.
bool Resolve(const std::vector<std::string>& names, std::vector<const gunwale::Export*>& out, std::ostream& err) {
  for (const auto& n : names) {
    const gunwale::Export* e = FindExport(n);
    // Install and Remove pass an Installer pointer as the first argument, so an export that reads
    // a flag or a Window there must be refused even though it exists.
    if (!e || e->arguments != gunwale::Arguments::Installer) {
      err << "setup-runner: no installer action \"" << n << "\" in libgunwale.so\n";
      return false;
    }
    out.push_back(e);
  }
  return true;
}

}  // namespace

std::wstring Session::GetProperty(const std::wstring& name) {
  // Looks up with find because operator[] would add an empty entry for every unknown name asked
  // for.
  auto it = properties.find(name);
  return it == properties.end() ? L"" : it->second;
}

// Takes one answer from the front of the queue for each question, so the order of the --answer
// values must match the order in which the actions ask. The button set is not checked against a
// queued answer: a 1 given for a Yes/No question is passed on as it is.
int Session::Ask(const std::wstring& text, uint32_t buttons) {
  int answer;
  if (!m_ui.answers.empty()) {
    answer = m_ui.answers.front();
    m_ui.answers.pop_front();
  } else if (m_ui.quiet) {
    answer = gunwale::kAnswerNone;
  } else if (buttons == gunwale::kButtonsOk) {
    // The prompt goes to standard error, which keeps the message log on standard output free of
    // it.
    std::cerr << ToUtf8(text) << " [press Enter] " << std::flush;
    std::string line;
    std::getline(std::cin, line);
    answer = gunwale::kAnswerOk;
  } else {
    for (;;) {
      std::cerr << ToUtf8(text) << " [yes/no] " << std::flush;
      std::string line;
      if (!std::getline(std::cin, line)) {
        // End of input counts as no answer. Without this exit the loop would prompt forever on a
        // closed terminal.
        answer = gunwale::kAnswerNone;
        break;
      }
      if (line == "y" || line == "Y") line = "yes";
      if (line == "n" || line == "N") line = "no";
      // Goes round again for anything but yes or no. ParseAnswer also reads numbers, so a typed 6
      // or 7 is accepted, while "ok" is asked again.
      if (ParseAnswer(line, answer) && (answer == gunwale::kAnswerYes || answer == gunwale::kAnswerNo)) break;
    }
  }
  m_out << "answer: " << answer << "\n" << std::flush;
  return answer;
}

int Session::ProcessMessage(uint32_t type, const gunwale::Record& record) {
  // Splits the combined value: 0x03000004 gives kind 0x03000000, a user message, and buttons 4,
  // Yes/No.
  uint32_t kind = type & gunwale::kMessageTypeMask, buttons = type & gunwale::kButtonsMask;
  std::wstring text = FormatRecord(record);
  if (kind == gunwale::kMessageUser) {
    m_out << "user message [" << ButtonsName(buttons) << "]: " << ToUtf8(text) << "\n" << std::flush;
    return Ask(text, buttons);
  }
  if (kind == gunwale::kMessageError || kind == gunwale::kMessageWarning) {
    // Shown and logged; the installer goes on, as it does after the user confirmed.
    m_out << (kind == gunwale::kMessageError ? "error: " : "warning: ") << ToUtf8(text) << "\n" << std::flush;
    // Errors and warnings never reach Ask, so they use up none of the queued answers.
    return m_ui.quiet ? gunwale::kAnswerNone : gunwale::kAnswerOk;
  }
  // The stream is set back to decimal at once, because hex would stick and change how later
  // answers are printed.
  m_out << "message " << std::hex << kind << std::dec << ": " << ToUtf8(text) << "\n" << std::flush;
  return gunwale::kAnswerNone;
}

int Session::MessageBox(const std::wstring& text, const std::wstring& caption, uint32_t buttons) {
  m_out << "message box \"" << ToUtf8(caption) << "\" [" << ButtonsName(buttons) << "]: " << ToUtf8(text) << "\n"
        << std::flush;
  // Shares the answer queue with ProcessMessage, so both kinds of question draw from one sequence.
  return Ask(text, buttons);
}

void Session::ShowProgress(const std::wstring& title) { m_out << "progress: " << ToUtf8(title) << "\n" << std::flush; }

std::wstring FormatRecord(const gunwale::Record& record) {
  std::wstring templ = record.Text(0), out;
  // Without a template each filled field is written with its number and empty ones are skipped:
  // fields 1 = 1, 2 = "Stop it" and 3 empty give "1: 1 2: Stop it".
  if (templ.empty()) {
    for (unsigned i = 1; i <= record.LastField(); ++i) {
      if (!record.Get(i)) continue;
      if (!out.empty()) out += L" ";
      out += std::to_wstring(i) + L": " + record.Text(i);
    }
    return out;
  }
  for (size_t i = 0; i < templ.size(); ++i) {
    size_t close = templ[i] == L'[' ? templ.find(L']', i) : std::wstring::npos;
    std::wstring inner = close == std::wstring::npos ? L"" : templ.substr(i + 1, close - i - 1);
    // Only one to three digits count as a field reference, which also keeps stoul in range. "[2]"
    // becomes field 2, "[999]" becomes nothing in a shorter record, and "[]" or "[abc]" is copied
    // as it stands.
    if (!inner.empty() && inner.size() < 4 && inner.find_first_not_of(L"0123456789") == std::wstring::npos) {
      out += record.Text(static_cast<unsigned>(std::stoul(inner)));
      // Moves to the closing bracket; the loop's own step then passes it.
      i = close;
    } else {
      out += templ[i];
    }
  }
  return out;
}

// Leaves answer untouched when it returns false. The limit of nine characters keeps a number such
// as 999999999 within the range of int.
bool ParseAnswer(const std::string& text, int& answer) {
  if (text == "yes") answer = gunwale::kAnswerYes;
  else if (text == "no") answer = gunwale::kAnswerNo;
  else if (text == "ok") answer = gunwale::kAnswerOk;
  else if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos && text.size() < 10)
    answer = std::stoi(text);
  else return false;
  return true;
}

const gunwale::Export* FindExport(const std::string& name) {
  for (const gunwale::Export* e = gunwale_exports; e->name; ++e)
    if (name == e->name) return e;
  return nullptr;
}

// Appends to the package as it reads, so after a false return it may hold part of the file list
// and should not be used.
bool LoadPackage(const std::string& path, Package& package, std::string& error) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) {
    error = "cannot read the package " + path + ": " + r.description();
    return false;
  }
  pugi::xml_node root = doc.child("package");
  if (!root) {
    error = path + " is no package description";
    return false;
  }
  for (pugi::xml_node f : root.children("file")) {
    // A missing name attribute reads as an empty string and is refused by the check below.
    std::string name = f.attribute("name").as_string();
    // A file is placed by its plain name into the folder, never elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      error = "bad file name \"" + name + "\" in " + path;
      return false;
    }
    package.files.push_back(name);
  }
  // A missing install or remove section simply yields no actions. An action without an entry
  // attribute is kept as an empty name, which Resolve then fails to find.
  for (pugi::xml_node a : root.child("install").children("action"))
    package.installActions.push_back(a.attribute("entry").as_string());
  for (pugi::xml_node a : root.child("remove").children("action"))
    package.removeActions.push_back(a.attribute("entry").as_string());
  return true;
}

// Answers 2 when the description or an action name is bad, before anything is touched, and 1 when
// copying a file or running an action fails.
int Install(const std::string& packagePath, const std::string& folder, Session& session, std::ostream& err) {
  Package p;
  std::string error;
  std::vector<const gunwale::Export*> actions;
  if (!LoadPackage(packagePath, p, error)) {
    err << "setup-runner: " << error << "\n";
    return 2;
  }
  if (!Resolve(p.installActions, actions, err)) return 2;
  std::error_code ec;
  // The package's files are looked for beside its description, not in the current directory.
  stdfs::path source = stdfs::absolute(packagePath).parent_path();
  stdfs::create_directories(folder, ec);
  for (const auto& f : p.files) {
    stdfs::copy_file(source / f, stdfs::path(folder) / f, stdfs::copy_options::overwrite_existing, ec);
    if (ec) {
      err << "setup-runner: cannot place " << f << ": " << ec.message() << "\n";
      return 1;
    }
  }
  // The install actions run deferred: CustomActionData holds the installation folder.
  session.properties[L"CustomActionData"] = FromUtf8(FolderData(folder));
  for (const auto* a : actions) {
    // The cast to Installer must come before the cast to an integer. Session has two bases at
    // different addresses, and the entry can only turn the number back into the type it expects.
    uint32_t rc = a->entry(reinterpret_cast<intptr_t>(static_cast<gunwale::Installer*>(&session)), 0, 0);
    // Any nonzero answer ends the installation here, and files already placed stay in the folder.
    if (rc != 0) {
      err << "setup-runner: " << a->name << " answered " << rc << ": the installation failed\n";
      return 1;
    }
  }
  return 0;
}

int Remove(const std::string& packagePath, const std::string& folder, Session& session, std::ostream& err) {
  Package p;
  std::string error;
  std::vector<const gunwale::Export*> actions;
  if (!LoadPackage(packagePath, p, error)) {
    err << "setup-runner: " << error << "\n";
    return 2;
  }
  if (!Resolve(p.removeActions, actions, err)) return 2;
  session.properties[L"CustomActionData"] = FromUtf8(FolderData(folder));
  for (const auto* a : actions) {
    uint32_t rc = a->entry(reinterpret_cast<intptr_t>(static_cast<gunwale::Installer*>(&session)), 0, 0);
    // Only 1602 stops a removal; other nonzero answers are passed over so that a failing action
    // does not keep the files in place. The files are deleted after this loop, so they are still
    // there when the removal stops.
    if (rc == gunwale::kUserExit) {
      err << "setup-runner: " << a->name << " stopped the removal (1602): nothing was removed\n";
      return 1;
    }
  }
  std::error_code ec;
  // Errors are ignored, so a file that is already gone does not hold up the rest.
  for (const auto& f : p.files) stdfs::remove(stdfs::path(folder) / f, ec);
  stdfs::remove(folder, ec);  // only when it is empty now
  return 0;
}

// The export's answer is printed, not returned: the exit code is 0 whenever the export was found.
// No CustomActionData is set here.
int Call(const std::string& name, long argument, Session& session, std::ostream& err) {
  const gunwale::Export* e = FindExport(name);
  if (!e) {
    err << "setup-runner: no export \"" << name << "\" in libgunwale.so\n";
    return 2;
  }
  intptr_t first = 0;
  // Session is both Installer and Window, so each case casts to the base that the export reads. An
  // export without arguments gets 0.
  switch (e->arguments) {
    case gunwale::Arguments::Installer:
      first = reinterpret_cast<intptr_t>(static_cast<gunwale::Installer*>(&session));
      break;
    case gunwale::Arguments::Window: first = reinterpret_cast<intptr_t>(static_cast<gunwale::Window*>(&session)); break;
    case gunwale::Arguments::Flag: first = argument; break;
    case gunwale::Arguments::None: break;
  }
  uint32_t rc = e->entry(first, 0, 0);
  std::cout << name << " answered " << rc << "\n" << std::flush;
  return 0;
}

}  // namespace runner
