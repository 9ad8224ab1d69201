#pragma once
// The in-memory copy of the SCRIPTS table that the server scripts object works on: every script
// row read once, its start type and enabled flag changed in memory and written back on request.
// Making a script automatic (start type 0) also removes its links to accounts and groups.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace bowsprit {

struct ScriptEntry {
  std::int32_t ID = 0;
  std::wstring GUID;
  std::wstring FILENAME;
  std::wstring NAME;
  std::int32_t TYPE = 0;
  std::int32_t START_TYPE = 0;
  bool ENABLE = false;
};

class CDatabaseScripts {
 public:
  CDatabaseScripts() = default;
  ~CDatabaseScripts();
  CDatabaseScripts(const CDatabaseScripts&) = delete;
  CDatabaseScripts& operator=(const CDatabaseScripts&) = delete;

  // Opens the configured database and reads every script; false on a database error (the
  // scripts read before it stay).
  bool LoadDatabase();
  // Writes ENABLE and START_TYPE of every script, and removes the links of automatic ones.
  void SaveChanges();

  void GetScriptsIDList(std::vector<std::wstring>& out) const;
  std::wstring GetScriptName(const std::wstring& guid) const;
  std::wstring GetScriptFileName(const std::wstring& guid) const;
  std::int32_t GetScriptType(const std::wstring& guid) const;
  std::int32_t GetStartType(const std::wstring& guid) const;
  void SetStartType(const std::wstring& guid, std::int32_t startType);
  bool GetEnableStatus(const std::wstring& guid) const;
  void SetEnableStatus(const std::wstring& guid, bool enable);

 private:
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  std::map<std::wstring, ScriptEntry> m_scripts;
};

}  // namespace bowsprit
