#pragma once
// Which scripts a session runs, read from the database: the auto-start scripts of every
// session, then the scripts assigned to the account, to its group, or to both (chosen by the
// account's SCRIPT_PROPERTIES), each with its text from the scripts folder.
//
// A script file is read only from the scripts folder itself: a name that is not a plain file
// name (empty, "..", or with "/", "\" or NUL) is never opened.
//
// Every statement runs on the calling thread's cached connection with bound values. A database
// error is recorded under the loader's name and ends that loader; what was chosen before it
// stays chosen.
#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace halyard {

struct CSessionScriptFile {
  std::wstring fileName;
  std::wstring text;
};

// True for a name that stays inside its folder.
bool IsPlainScriptFileName(const std::wstring& fileName);
// The text of a script file of the folder (read in the ANSI code page); empty when the name is
// not plain or the file cannot be read.
std::wstring ReadScriptFile(const std::wstring& folder, const std::wstring& fileName);

// The account's group, when it belongs to one: its ID and name.
bool IsGroupAccount(const std::wstring& accountName, platform::com::Variant& groupID, std::wstring& groupName);

// The scripts of a session before the login decision, by the name given with "USER": the
// auto-start scripts, then (for a known account) its own or its group's. Scripts without a
// usable row, file or text are left out.
std::vector<CSessionScriptFile> SelectSessionScripts(const std::wstring& accountName, const std::wstring& folder);
// The scripts of an account that logged in through the operating system, by its account ID:
// nothing at all for an unknown ID, else the auto-start scripts and the account's own.
std::vector<CSessionScriptFile> SelectAutoOSScripts(const platform::com::Variant& accountID,
                                                    const std::wstring& folder);

}  // namespace halyard
