#pragma once
// Account administration straight in the database, for the SITE account commands: create a
// member account of a group, delete an account with every row that names it, set a password,
// enable or disable an account. Every operation runs on the calling thread's connection and
// answers whether it changed something; none throws.
#include <cstdint>
#include <memory>
#include <string>

namespace halyard {

class CAccountsManager {
 public:
  virtual ~CAccountsManager() = default;

  using Ref = std::shared_ptr<CAccountsManager>;

  // The process's instance, made on first use and kept until the process ends.
  static Ref GetSingleton();
  // Makes the instance when there is none yet and answers it; null when it exists already.
  static Ref CreateSingleton();
  static void ReleaseSingleton();

  // A member account of the group, with a copy of the group's settings row, the group's ratio
  // and quota, and its own home folder (which must lie inside the configured base folder). All
  // rows are written in one transaction.
  bool AddUser(std::wstring group, std::wstring name, std::wstring password, std::wstring home, bool useGroupFolders);
  // The account and every row that names it; its settings row too when nothing else uses it.
  bool DelUser(std::wstring name);
  // The password stored in the form the server's PASSWORD_FORMAT setting names; true when a row
  // changed.
  bool SetUserPassword(std::wstring name, std::wstring password);
  // True when a row changed.
  bool EnableUserAccount(std::wstring name, bool enable);
  // The SITE rights of the named account (ADMIN_FLAGS, SERVER_FLAGS bits of its settings row);
  // false when there is no such account.
  bool GetSiteRights(std::wstring name, int32_t& adminFlags, int32_t& serverFlags);
  // The SITE rights of the named group's settings row, which a new member of it is given; false
  // when there is no such group.
  bool GetGroupSiteRights(std::wstring group, int32_t& adminFlags, int32_t& serverFlags);

  // The home folder as stored: the resolved path when it lies inside the base folder, else
  // empty. An empty base folder allows nothing.
  static std::wstring ConfineHomeFolder(const std::wstring& base, const std::wstring& home);
};

}  // namespace halyard
