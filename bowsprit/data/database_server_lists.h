#pragma once
// The per-server lists of the server-settings record, each the rows of one server identifier held
// in memory: the domain restrictions (SERVERDOMAINS) and IP exclusions (SERVERIPEXCLUSIONS) as
// mask lists, and the listening interfaces (SERVERINTERFACES). The automation objects edit them
// through their InternalIDs; the record writes them back inside its own save.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace bowsprit {

struct IPMaskEntry {
  std::wstring ID;  // the row's GUID, kept for good
  std::wstring HOST_IP_MASK;
  std::int32_t type = 0;  // RESTRICTION_TYPE or EXCLUSION_TYPE
};

class CDatabaseIPMasks {
 public:
  enum class Kind { Domains, Exclusions };

  // Registers the list in ServerRestrictionsRegistry (domains) or ServerExclusionsRegistry
  // (exclusions); raises a ComError when it cannot.
  explicit CDatabaseIPMasks(Kind kind);
  ~CDatabaseIPMasks();
  CDatabaseIPMasks(const CDatabaseIPMasks&) = delete;
  CDatabaseIPMasks& operator=(const CDatabaseIPMasks&) = delete;

  void SetConnection(const platform::db::Connection& connection) {
    m_connection = connection;
    m_hasConnection = true;
  }
  const std::wstring& GetInternalID() const { return m_internalID; }
  const std::wstring& GetServerIdentifier() const { return m_serverIdentifier; }

  // Add the identifier's rows to the list (an empty identifier means "UNIVERSAL"). False without
  // a connection or when a row could not be read; the entries read before stay listed.
  bool LoadDomains(const std::wstring& serverIdentifier);
  bool LoadExclusions(const std::wstring& serverIdentifier);
  // Write what changed in the list since the load, inside the caller's transaction: the entries
  // removed, the columns changed and the entries added, so that another writer's entries stay
  // (an unchanged list writes nothing). A list whose load did not finish is not written (the
  // rows it could not read would be lost). False when that or a write failed. Run on its own
  // (no transaction open), it is committed and saved at once.
  bool SaveDomains();
  bool SaveExclusions();
  // After the caller's transaction committed: the list as saved is what the database holds.
  void Saved() { m_stored = m_entries; }

  void GetIDList(std::vector<std::wstring>& out) const;
  std::wstring GetHostIPMask(const std::wstring& id) const;  // "" for an unknown ID
  void SetHostIPMask(const std::wstring& id, const std::wstring& mask);
  std::int32_t GetType(const std::wstring& id) const;  // -1 for an unknown ID
  void SetType(const std::wstring& id, std::int32_t type);
  std::wstring AddEntry(const std::wstring& mask, std::int32_t type);
  bool RemoveEntry(const std::wstring& id);

 private:
  bool Load(const std::wstring& serverIdentifier);
  bool Save();
  const wchar_t* Table() const { return m_kind == Kind::Domains ? L"SERVERDOMAINS" : L"SERVERIPEXCLUSIONS"; }
  const wchar_t* TypeColumn() const { return m_kind == Kind::Domains ? L"RESTRICTION_TYPE" : L"EXCLUSION_TYPE"; }

  Kind m_kind;
  std::wstring m_serverIdentifier;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  std::wstring m_internalID;
  std::map<std::wstring, IPMaskEntry> m_entries;
  std::map<std::wstring, IPMaskEntry> m_stored;  // as loaded or last saved, by GUID
  bool m_loaded = false;                         // a load ran to the end
  bool m_loadFailed = false;                     // a load stopped part-way
};

struct InterfaceEntry {
  std::wstring GUID;
  std::wstring INTERFACE;
  bool ENABLE = false;
};

class CDatabaseInterfaces {
 public:
  // Registers the list in ServerInterfacesRegistry; raises a ComError when it cannot.
  CDatabaseInterfaces();
  ~CDatabaseInterfaces();
  CDatabaseInterfaces(const CDatabaseInterfaces&) = delete;
  CDatabaseInterfaces& operator=(const CDatabaseInterfaces&) = delete;

  void SetConnection(const platform::db::Connection& connection) {
    m_connection = connection;
    m_hasConnection = true;
  }
  const std::wstring& GetInternalID() const { return m_internalID; }

  // Adds the identifier's rows, one entry per INTERFACE text (a later row replaces an earlier
  // one); an empty identifier means "UNIVERSAL". False without a connection or on a row that
  // could not be read.
  bool LoadDatabase(const std::wstring& serverIdentifier);
  // Writes the ENABLE of every entry changed since the load back to its row, inside the caller's
  // transaction; rows are never inserted or deleted here (the FTP service writes them). False
  // when an update failed.
  bool SaveChanges();
  // After the caller's transaction committed.
  void Saved() { m_stored = m_entries; }

  void GetInterfaceList(std::vector<std::wstring>& out) const;
  void SetInterfaceEnabled(const std::wstring& name, bool enabled);
  bool IsInterfaceEnabled(const std::wstring& name) const;

 private:
  std::wstring m_serverIdentifier;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  std::wstring m_internalID;
  std::map<std::wstring, InterfaceEntry> m_entries;
  std::map<std::wstring, InterfaceEntry> m_stored;  // as loaded or last saved
};

}  // namespace bowsprit
