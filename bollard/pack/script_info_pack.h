#pragma once
// The script info pack: an XML file with the root element SCRIPT that describes one client script
// to the administration client. The writer is the only producer of the format; the reader takes
// back whatever of it a file carries.
#include <string>

namespace bollard {

// The texts of a pack as the dialog holds them.
struct ScriptInfo {
  std::wstring name;                       // SCRIPT@NAME, required
  std::wstring version;                    // SCRIPT@VERSION, written only when not empty
  std::wstring fileName;                   // SCRIPT@FILENAME, required
  std::wstring author;                     // AUTHOR
  std::wstring website;                    // WEBSITE
  std::wstring description;                // DESCRIPTION, required
  std::wstring helpText;                   // HELPTEXT, lines broken by CR LF as the edit control has them
  std::wstring scriptType = L"FTPClient";  // read from SCRIPT@TYPE, never written
  std::wstring configFile;                 // CONFIG@FILENAME
};

// The pack's text: UTF-8, no declaration, no whitespace between the nodes.
std::string PackText(const ScriptInfo& info);

// Writes the pack to `path`, replacing the file only once the whole text is written. False with
// the reason when it cannot be written.
bool SavePack(const std::string& path, const ScriptInfo& info, std::wstring& reason);

// Replaces the texts that the document carries and keeps the others: the first element of each
// name anywhere in the document counts, wherever it stands. A file that is missing or is not
// XML changes nothing. Line feeds of the help text become CR LF.
void ReadPackText(const std::string& text, ScriptInfo& info);
void LoadPack(const std::string& path, ScriptInfo& info);

}  // namespace bollard
