// The network shares named by the folder rows of an account and of its group. There is no
// network provider here: a share is reached where it is mounted, on the folder that config.xml
// names for its remote name, and "connecting" it means finding that folder and opening it. The
// stored password is still decrypted, so that a damaged stored form is reported as it would be
// when the share refused it.
#include "halyard/accounts/ftp_user_data.h"

#include <algorithm>

#include "halyard/accounts/account_queries.h"
#include "halyard/accounts/server_values.h"
#include "halyard/common/diagnostics.h"
#include "halyard/common/host_log.h"
#include "halyard/vfs/network_shares.h"
#include "keelson/runtime/codec/network_password.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/fs/folder_access.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;
using platform::com::ComError;
using platform::com::Variant;
using platform::db::Connection;
using platform::db::Recordset;
using namespace account_queries;

// The network provider's error codes the system reports, with their texts.
constexpr int kErrorBadNetPath = 53;
constexpr int kErrorBadNetName = 67;
constexpr int kErrorInvalidPassword = 86;

const wchar_t* ErrorText(int code) {
  switch (code) {
    case kErrorBadNetPath: return L"The network path was not found.";
    case kErrorBadNetName: return L"The network name cannot be found.";
    case kErrorInvalidPassword: return L"The specified network password is not correct.";
    default: return L"";
  }
}

void WarnUnreachable(const std::wstring& remoteName, int code) {
  const std::wstring line =
      text::Format(L"%s WARNING: Unable to establish connection to network resource (%s). ErrorCode[%d] %s\r\n",
                   GetLogTimeStamp().c_str(), remoteName.c_str(), code, ErrorText(code));
  WriteServerLog(line);
  ReportServiceEvent(kEventWarning, kCategoryError, 123, {line});
}

// 0 when the share is reached, else the error code of the failure.
int ConnectShare(const std::wstring& remoteName) {
  std::wstring local;
  if (!MapNetworkPath(remoteName, local)) return kErrorBadNetName;
  int error = 0;
  return platform::fs::IsFolderReachable(text::ToUtf8(local), error) ? 0 : kErrorBadNetPath;
}

// The rows of one owner's folders that name a share, connected in the order returned.
void EstablishFolderConnections(Connection& connection, const std::wstring& sql, const Variant& ownerID,
                                CNetConnectionList* list) {
  Recordset rows = Query(connection, sql.c_str(), {ownerID, Variant(true)});
  std::string key;
  bool keyRead = false;
  for (; !rows.IsEOF(); rows.MoveNext()) {
    const std::wstring remoteName = rows.GetValue(L"NETWORK_PATH").ToString();
    std::wstring password = rows.GetValue(L"NETWORK_PASSWORD").ToString();
    const Variant& mode = rows.GetValue(L"NETWORK_PASSWORD_MODE");
    const Variant& length = rows.GetValue(L"NETWORK_PASSWORD_LENGTH");
    if (!mode.IsNullOrEmpty() && mode.ToBool() && !length.IsNullOrEmpty() && !password.empty()) {
      if (!keyRead) {
        const CServerValueSource* server = ServerValueSource();
        key = server ? server->networkPasswordKey() : std::string();
        keyRead = true;
      }
      // A cipher failure leaves the text as stored; a stored form that cannot be the password
      // is refused as the share would refuse a wrong one.
      if (DecryptNetworkPassword(key, password, length.ToInt64(), password) == NetworkPasswordDecryption::Refused) {
        WarnUnreachable(remoteName, kErrorInvalidPassword);
        continue;
      }
    }
    // The mounted share needs no credentials of its own here; the password goes nowhere.
    const int error = ConnectShare(remoteName);
    if (error != 0) {
      WarnUnreachable(remoteName, error);
      continue;
    }
    if (list != nullptr) list->Add(remoteName);
  }
  rows.Close();
}

// The folder table and its owner column are fixed names; the owner travels as a parameter.
void Establish(Connection& connection, const wchar_t* table, const wchar_t* ownerColumn, const Variant& ownerID,
               CNetConnectionList* list, const wchar_t* operation, const wchar_t* tag) {
  const std::wstring sql = std::wstring(
                               L"SELECT NETWORK_DRIVE, NETWORK_USERNAME, NETWORK_PASSWORD, NETWORK_PATH, "
                               L"NETWORK_PASSWORD_MODE, NETWORK_PASSWORD_LENGTH FROM ") +
                           table + L" WHERE " + ownerColumn + L" = ? AND USE_CONNECTNETWORK_DRIVE = ?";
  RunGuarded(CatchSite{operation, tag, nullptr, kCatchDefault}, [&] {
    try {
      EstablishFolderConnections(connection, sql, ownerID, list);
    } catch (const ComError& e) {
      RecordComException(e, operation, true);
    }
  });
}

}  // namespace

bool CNetConnectionList::Add(const std::wstring& remoteName) {
  CLockResource lock(m_lock);
  if (std::find(m_names.begin(), m_names.end(), remoteName) != m_names.end()) return false;
  m_names.push_back(remoteName);
  return true;
}

std::vector<std::wstring> CNetConnectionList::Names() const {
  CLockResource lock(m_lock);
  return m_names;
}

void CNetConnectionList::Clear() {
  CLockResource lock(m_lock);
  m_names.clear();
}

void CFTPUserData::EstablishNetConnections(Connection& connection, const Variant& accountID, CNetConnectionList* list) {
  Establish(connection, L"FOLDERS", L"ACCOUNT_ID", accountID, list, L"CFTPUserData::EstablishNetConnections",
            L"C1FF77EE-702E");
}

void CFTPUserData::Groups_EstablishNetConnections(Connection& connection, const Variant& groupID,
                                                  CNetConnectionList* list) {
  Establish(connection, L"GROUPFOLDERS", L"GROUP_ID", groupID, list, L"CFTPUserData::Groups_EstablishNetConnections",
            L"FB105F50-672A");
}

}  // namespace halyard
