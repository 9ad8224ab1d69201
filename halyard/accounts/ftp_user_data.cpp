/*
 * Loads one account from the database into memory, with its settings, ratio, quota, masks, rules,
 * transfer limits and folder tree, and resets or copies that state. LoadDatabaseUser drives the
 * work: it chooses between the account's own rows and its group's, hands the open recordsets to
 * the column loaders, then lets the list loaders run their own queries. IsGroupAccount stores the
 * group ID and flag on the object, and later loaders pick their tables by them, so it has to run
 * first. A NULL column leaves its field alone, which makes the values set by Reset the defaults.
 * Each list has its own lock; the plain fields are read and written here without one.
 */
#include "halyard/accounts/ftp_user_data.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "halyard/accounts/account_queries.h"
#include "halyard/common/diagnostics.h"
#include "halyard/vfs/folder_data.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

namespace halyard {

using platform::com::ComError;
using platform::com::Variant;
using platform::db::Connection;
using platform::db::Recordset;
using namespace account_queries;

// A type, direction or unit at or above its bound leaves the earlier value in place, while the
// limit is stored regardless: type 7 with limit 500 changes only LIMIT. The bounds are upper ones,
// so LoadLimits filters out negative values before it calls this.
void CTransferLimit::Set(int32_t type, int32_t direction, int32_t units, int64_t limit) {
  if (type < 7) TYPE = type;
  if (direction < 2) DIRECTION = direction;
  if (units < 2) UNITS = units;
  LIMIT = limit;
}

namespace {

COleDateTimeValue LocalNow() {
  COleDateTimeValue v;
  v.date = platform::com::NowLocal();
  v.valid = true;
  return v;
}

// The column readers of the row loaders: a NULL column (or one that this database does not have)
// leaves the field as it was; a value that does not convert raises the COM error to the loader.
void Text(const Recordset& rs, const wchar_t* column, std::wstring& field) {
  if (const Variant* v = Column(rs, column)) field = v->ToString();
}
template <typename T>
void Int(const Recordset& rs, const wchar_t* column, T& field) {
  if (const Variant* v = Column(rs, column)) field = static_cast<T>(v->ToInt32());
}
template <typename T>
void Flag(const Recordset& rs, const wchar_t* column, T& field) {
  if (const Variant* v = Column(rs, column)) field = v->ToBool() ? 1 : 0;
}
// The valid flag is raised only together with a value, so a NULL column keeps both the earlier
// date and its earlier flag.
void Date(const Recordset& rs, const wchar_t* column, COleDateTimeValue& field) {
  if (const Variant* v = Column(rs, column)) {
    field.date = v->ToDate();
    field.valid = true;
  }
}
void Copy(const Recordset& rs, const wchar_t* column, Variant& field) {
  if (const Variant* v = Column(rs, column)) field = *v;
}
// The column is read as a 32-bit integer and only then widened, so a file count beyond that range
// does not fit this reader; the KB totals go through FloatToInt64 instead.
void IntToInt64(const Recordset& rs, const wchar_t* column, int64_t& field) {
  if (const Variant* v = Column(rs, column)) field = static_cast<int64_t>(v->ToInt32());
}
void FloatToInt64(const Recordset& rs, const wchar_t* column, int64_t& field) {
  if (const Variant* v = Column(rs, column)) field = TruncateToInt64(v->ToDouble());
}

}  // namespace

// One row per SITE command switch: the SETTINGS column, whether its bit goes to ADMIN_FLAGS (true)
// or SERVER_FLAGS (false), and the bit. The first six rows are administrative, the other eleven
// are not. The array size must match the number of rows, since a short list would leave blank
// entries that LoadSettingsDatabase would still look up.
const std::array<CSiteCommandColumn, 17> kSiteCommandColumns = {{
    {L"ENABLE_SITECMD_ADDUSER", true, SITECMD_ADDUSER},
    {L"ENABLE_SITECMD_DELUSER", true, SITECMD_DELUSER},
    {L"ENABLE_SITECMD_CHPASS", true, SITECMD_CHPASS},
    {L"ENABLE_SITECMD_CHDISABLE", true, SITECMD_CHDISABLE},
    {L"ENABLE_SITECMD_CHENABLE", true, SITECMD_CHENABLE},
    {L"ENABLE_SITECMD_CHUNFO", true, SITECMD_CHUNFO},
    {L"ENABLE_SITECMD_CLOSE", false, SITECMD_CLOSE},
    {L"ENABLE_SITECMD_OPEN", false, SITECMD_OPEN},
    {L"ENABLE_SITECMD_TIME", false, SITECMD_TIME},
    {L"ENABLE_SITECMD_WHO", false, SITECMD_WHO},
    {L"ENABLE_SITECMD_UTOP", false, SITECMD_UTOP},
    {L"ENABLE_SITECMD_DTOP", false, SITECMD_DTOP},
    {L"ENABLE_SITECMD_WKUP", false, SITECMD_WKUP},
    {L"ENABLE_SITECMD_WKDN", false, SITECMD_WKDN},
    {L"ENABLE_SITECMD_MNUP", false, SITECMD_MNUP},
    {L"ENABLE_SITECMD_MNDN", false, SITECMD_MNDN},
    {L"ENABLE_SITECMD_KICK", false, SITECMD_KICK},
}};

// ---- construction, reset, copy ----

CFTPUserData::CFTPUserData()
    : m_rootFolderData(std::make_unique<CFolderData>(L"", L"", FOLDER_TYPE_SPECIAL, FILE_PERMISSION_READ,
                                                     FOLDER_PERMISSION_LIST, 1)),
      m_freeFileLock(L"CFTPUserData::3D74E52E-2F80"),
      m_blockedFileLock(L"CFTPUserData::01C2960C-EDF0"),
      m_addressRuleLock(L"CFTPUserData::C004187D-2E24"),
      m_loginRuleLock(L"CFTPUserData::5E8D7A6D-A9C6"),
      m_limitsLock(L"CFTPUserData::6E042896-E915") {
  // The expiry date and the disk quota flag need their first values before the Reset call, because
  // Reset saves and restores these two instead of giving them defaults. The folder object already
  // exists by now, which Reset also relies on.
  LAST_LOGIN_DATE = {0, true};
  EXPIRE_DATE = {0, true};
  m_hasDiskQuota = 0;
  CFTPUserData::Reset();
}

// Locks are built anew for each object and not copied. The folder object is created here as well,
// since CopyFrom assigns into the existing one and would otherwise dereference a null pointer.
CFTPUserData::CFTPUserData(const CFTPUserData& other)
    : CFTPUserFields(),
      m_rootFolderData(std::make_unique<CFolderData>(L"", L"", FOLDER_TYPE_SPECIAL, FILE_PERMISSION_READ,
                                                     FOLDER_PERMISSION_LIST, 1)),
      m_freeFileLock(L"CFTPUserData::3D74E52E-2F80"),
      m_blockedFileLock(L"CFTPUserData::01C2960C-EDF0"),
      m_addressRuleLock(L"CFTPUserData::C004187D-2E24"),
      m_loginRuleLock(L"CFTPUserData::5E8D7A6D-A9C6"),
      m_limitsLock(L"CFTPUserData::6E042896-E915") {
  CopyFrom(other);
}

// Self-assignment is turned away because CopyFrom would take every list lock twice, once as target
// and once as source.
CFTPUserData& CFTPUserData::operator=(const CFTPUserData& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

CFTPUserData::~CFTPUserData() = default;

// The root folder is assigned by value, so the target keeps its own folder object and raw pointers
// to that object stay valid. Each pair of list locks is released before the next is taken, so the
// lists are consistent one by one and not as a set.
void CFTPUserData::CopyFrom(const CFTPUserData& other) {
  // The cast selects the assignment of the plain field base. Assigning through the full type would
  // call operator= and so come back to this method without end.
  static_cast<CFTPUserFields&>(*this) = other;
  *m_rootFolderData = *other.m_rootFolderData;
  // Each list under the target's lock and then the source's.
  {
    CLockResource t(m_addressRuleLock), s(other.m_addressRuleLock);
    m_addressRules = other.m_addressRules;
  }
  {
    CLockResource t(m_loginRuleLock), s(other.m_loginRuleLock);
    m_loginNameRules = other.m_loginNameRules;
  }
  {
    CLockResource t(m_freeFileLock), s(other.m_freeFileLock);
    m_freeFileMasks = other.m_freeFileMasks;
  }
  {
    CLockResource t(m_blockedFileLock), s(other.m_blockedFileLock);
    m_blockedFileMasks = other.m_blockedFileMasks;
  }
  {
    CLockResource t(m_limitsLock), s(other.m_limitsLock);
    m_limits = other.m_limits;
  }
}

void CFTPUserData::Reset() {
  // The profile name, the expiry date, the has-disk-quota flag and the lists keep their values.
  const std::wstring profile = PROFILE_NAME;
  const COleDateTimeValue expire = EXPIRE_DATE;
  const uint8_t hasDiskQuota = m_hasDiskQuota;
  // Every plain field returns to its initial value in one assignment, so a field added to the base
  // is reset without a change here. Whatever must survive has to be saved above and put back
  // below.
  static_cast<CFTPUserFields&>(*this) = CFTPUserFields();
  PROFILE_NAME = profile;
  EXPIRE_DATE = expire;
  m_hasDiskQuota = hasDiskQuota;
  // No account yet: the IDs stay empty until a load fills them, so nothing that is keyed by an
  // account can be counted against a real row.
  m_accountID.Clear();
  m_homeFolderID.Clear();
  LAST_LOGIN_DATE = LocalNow();
  // A placeholder until IsGroupAccount finds a membership. The loaders test m_groupFlag, not this
  // value, to decide whether a group applies.
  m_groupID = Variant(-1);
  // All hours start open. LOGIN_RESTRICTIONS later overwrites cells by position, so a string of 24
  // characters changes Sunday alone and leaves the other six days open.
  for (auto& day : m_loginTimeGrid) day.fill(1);
  // The folder object is reset in place and not replaced, so pointers that others hold to it
  // remain valid.
  m_rootFolderData->SetDefaults();
}

// ---- list copies ----

std::vector<std::wstring> CFTPUserData::GetFreeFileMasks() const {
  // The return value is copied before the lock is released, so a caller can walk the result
  // without holding anything and does not see later changes. The other list getters work the same
  // way.
  CLockResource lock(m_freeFileLock);
  return m_freeFileMasks;
}
std::vector<std::wstring> CFTPUserData::GetBlockedFileMasks() const {
  CLockResource lock(m_blockedFileLock);
  return m_blockedFileMasks;
}
std::map<std::wstring, int32_t> CFTPUserData::GetAddressRules() const {
  CLockResource lock(m_addressRuleLock);
  return m_addressRules;
}
std::map<std::wstring, int32_t> CFTPUserData::GetLoginNameRules() const {
  CLockResource lock(m_loginRuleLock);
  return m_loginNameRules;
}
CTransferLimitList CFTPUserData::GetLimits() const {
  CLockResource lock(m_limitsLock);
  return m_limits;
}

// ---- loading ----

bool CFTPUserData::LoadDatabaseUser(Connection& connection, const Variant& accountID,
                                    CNetConnectionList* netConnections) {
  // The column and list loaders run only after the account, settings, home folder, ratio and quota
  // rows have all been found. False means that there is no such account or that a COM error
  // reached this method.
  try {
    Recordset accounts = Query(connection, L"SELECT * FROM ACCOUNTS WHERE ACCOUNT_ID = ?", {accountID});
    if (accounts.IsEOF()) return false;
    // A missing column and a NULL one both come back as a NULL Variant. The result is a copy, so
    // it does not depend on the recordset afterwards.
    auto value = [&](const wchar_t* column) {
      const Variant* v = Column(accounts, column);
      return v ? *v : Variant::Null();
    };
    const Variant settingsID = value(L"SETTINGS_ID");
    Variant ratioID = value(L"RATIO_ID");
    Variant quotaID = value(L"QUOTA_ID");
    const Variant homeFolderID = value(L"HOME_FOLDER_ID");
    const Variant ratioProperties = value(L"RATIO_PROPERTIES");
    const Variant quotaProperties = value(L"QUOTA_PROPERTIES");
    const Variant accountType = value(L"ACCOUNT_TYPE");

    Variant groupID;
    // Besides filling groupID, this call sets m_groupID, m_groupFlag and m_groupName.
    // ProcessGroupData, LoadFileTypes and LoadLimits read the first two, so it has to stay ahead
    // of them.
    const bool inGroup = IsGroupAccount(connection, accountID, groupID);
    Variant groupRatioID = Variant::Null(), groupQuotaID = Variant::Null();
    if (inGroup) {
      Recordset group = Query(connection, L"SELECT RATIO_ID, QUOTA_ID FROM GROUPS WHERE ID = ?", {groupID});
      if (!group.IsEOF()) {
        groupRatioID = group.GetValue(L"RATIO_ID");
        groupQuotaID = group.GetValue(L"QUOTA_ID");
      }
    }
    // A NULL in either property is a conversion error that ends the load.
    if (ratioProperties.ToInt32() == 1 && inGroup) ratioID = groupRatioID;
    // Ratio and quota are chosen independently. With RATIO_PROPERTIES 1 and QUOTA_PROPERTIES 0, a
    // group member gets the group's ratio and its own quota; an account without a group keeps its
    // own IDs whatever the properties say.
    if (quotaProperties.ToInt32() == 1 && inGroup) quotaID = groupQuotaID;

    Recordset settings = Query(connection, L"SELECT * FROM SETTINGS WHERE ID = ?", {settingsID});
    Recordset homeFolder = Query(connection, L"SELECT * FROM FOLDERS WHERE ID = ?", {homeFolderID});
    Recordset ratios = Query(connection, L"SELECT * FROM RATIOS WHERE ID = ?", {ratioID});
    Recordset quotas = Query(connection, L"SELECT * FROM QUOTAS WHERE ID = ?", {quotaID});
    if (settings.IsEOF() || homeFolder.IsEOF() || ratios.IsEOF() || quotas.IsEOF()) return true;

    // This loader goes first because it sets m_accountID, by which LoadFileTypes and LoadLimits
    // find their rows, and ACCOUNT_TYPE, which decides on login-name rules. ProcessGroupData
    // follows since it overwrites two flags read here. Each of these loaders catches its own COM
    // errors, so a bad value in one does not keep the next from running.
    LoadAccountsDatabase(accounts, homeFolder);
    ProcessGroupData(connection, accounts);
    LoadSettingsDatabase(settings);
    LoadRatioQuotaDatabase(ratios, quotas);
    LoadFileTypes(connection);
    LoadLimits(connection);

    // The folder tree.
    const int type = accountType.IsNullOrEmpty() ? 0 : accountType.ToInt32();
    // Finds the group's root, the GROUPFOLDERS row whose alias is "/". Without such a row it
    // returns false and leaves the ID untouched.
    auto groupRootID = [&](Variant& id) {
      Recordset rs =
          Query(connection, L"SELECT ID FROM GROUPFOLDERS WHERE GROUP_ID = ? AND ALIAS = ?", {groupID, Variant(L"/")});
      if (rs.IsEOF()) return false;
      id = rs.GetValue(L"ID");
      return true;
    };
    if (type == 0 || type == 1) {
      int folderProperties;
      const Variant fp = value(L"FOLDER_PROPERTIES");
      // When FOLDER_PROPERTIES is NULL or empty, USE_PARENT_FOLDERS decides: true becomes 2, while
      // false or NULL becomes 1.
      if (fp.IsNullOrEmpty()) {
        const Variant parent = value(L"USE_PARENT_FOLDERS");
        folderProperties = !parent.IsNullOrEmpty() && parent.ToBool() ? 2 : 1;
      } else {
        folderProperties = fp.ToInt32();
      }
      // For a group member, 2 loads the group's tree alone, 0 loads the account's tree and merges
      // the group's into it, and 1 uses the account's tree alone. Without a group the account's
      // own tree is used in each case. For example, a member with NULL in FOLDER_PROPERTIES and
      // true in USE_PARENT_FOLDERS gets 2 and so the GROUPFOLDERS tree.
      if (folderProperties == 2 && inGroup) {
        Variant rootID;
        if (groupRootID(rootID)) {
          m_rootFolderData->LoadDatabaseRootFolder(connection, groupID, rootID, L"GROUPFOLDERS", L"GROUP_ID",
                                                   L"GroupFoldersMT");
          ResetCurrentFolder();
        }
      } else {
        m_rootFolderData->LoadDatabaseRootFolder(connection, m_accountID, homeFolder.GetValue(L"ID"), L"FOLDERS",
                                                 L"ACCOUNT_ID", L"AccountFoldersMT");
        if (folderProperties == 0 && inGroup) {
          Variant rootID;
          if (groupRootID(rootID))
            m_rootFolderData->MergeRootFolder(connection, groupID, rootID, L"GROUPFOLDERS", L"GROUP_ID",
                                              L"GroupFoldersMT");
        }
        // Comes after both the load and the merge, so that it works on the finished tree. The call
        // is virtual, and a CFTPUser runs its own override.
        ResetCurrentFolder();
      }
      // The account's own connections are requested for each folder choice, even when the tree
      // came from the group. The group's are added only where the group's folders can take part,
      // which means 0 or 2 for a member.
      EstablishNetConnections(connection, m_accountID, netConnections);
      if ((folderProperties == 0 || folderProperties == 2) && inGroup)
        Groups_EstablishNetConnections(connection, groupID, netConnections);
    } else if (type == 2) {
      // Type 2 takes its tree from its own folders only: no group merge, no network connections
      // and no reset of the current folder.
      m_rootFolderData->LoadDatabaseRootFolder(connection, m_accountID, homeFolder.GetValue(L"ID"), L"FOLDERS",
                                               L"ACCOUNT_ID", L"AccountFoldersMT");
    }
    return true;
  } catch (const ComError& e) {
    // Fields written before the error stay as they are, for instance the group data from
    // IsGroupAccount, so after false the object can be partly filled.
    RecordComException(e, L"CFTPUserData::LoadDatabaseUser", true);
    return false;
  }
}

// Columns are read in the order shown, and a value that does not convert ends the pass. Fields
// above that column are then loaded, and those below keep what they had.
void CFTPUserData::LoadAccountsDatabase(const Recordset& accounts, const Recordset& homeFolder) {
  try {
    Copy(accounts, L"ID", m_accountID);
    if (const Variant* v = Column(accounts, L"NAME")) {
      NAME = v->ToString();
      // The login name serves as the profile name unless the PROFILE_NAME column holds a value, so
      // this must come before that column is read.
      PROFILE_NAME = NAME;
    }
    Text(accounts, L"PROFILE_NAME", PROFILE_NAME);
    Text(accounts, L"PASSWORD", PASSWORD);
    Text(accounts, L"AUTHENTICATION_SERVER", AUTHENTICATION_SERVER);
    Text(accounts, L"USER_INFO_SERVER", USER_INFO_SERVER);
    Flag(accounts, L"IMPERSONATE_CLIENT", IMPERSONATE_CLIENT);
    Int(accounts, L"ACCOUNT_TYPE", ACCOUNT_TYPE);
    Int(accounts, L"HOME_FOLDER_TYPE", HOME_FOLDER_TYPE);
    // The path and ID come from the separate FOLDERS row of the home folder, not from the account
    // row.
    Text(homeFolder, L"NAME", m_homeFolderPath);
    Copy(homeFolder, L"ID", m_homeFolderID);
    Date(accounts, L"LAST_LOGIN_DATE", LAST_LOGIN_DATE);
    Flag(accounts, L"FIRST_LOGIN", FIRST_LOGIN);
    IntToInt64(accounts, L"FILES_UPLOADED", FILES_UPLOADED);
    FloatToInt64(accounts, L"KB_UPLOADED", KB_UPLOADED);
    Int(accounts, L"HIGHEST_UPLOAD_RATE", HIGHEST_UPLOAD_RATE);
    IntToInt64(accounts, L"FILES_DOWNLOADED", FILES_DOWNLOADED);
    FloatToInt64(accounts, L"KB_DOWNLOADED", KB_DOWNLOADED);
    Int(accounts, L"HIGHEST_DOWNLOAD_RATE", HIGHEST_DOWNLOAD_RATE);
    Flag(accounts, L"ACCOUNT_ENABLED", ACCOUNT_ENABLED);
    Flag(accounts, L"ENABLE_IP_RULES", ENABLE_IP_RULES);
    Flag(accounts, L"BLOCK_UNLISTED_IPMASKS", BLOCK_UNLISTED_IPMASKS);
    Flag(accounts, L"ENABLE_LOGIN_RULES", ENABLE_LOGIN_RULES);
    Flag(accounts, L"BLOCK_UNLISTED_LOGINNAMES", BLOCK_UNLISTED_LOGINNAMES);
    Text(accounts, L"LAST_LOGIN_IP", LAST_LOGIN_IP);
    Text(accounts, L"DISABLED_REASON", DISABLED_REASON);
    Flag(accounts, L"USE_EXPIRE_DATE", USE_EXPIRE_DATE);
    Date(accounts, L"EXPIRE_DATE", EXPIRE_DATE);
    Flag(accounts, L"OS_AUTHENTICATION", OS_AUTHENTICATION);
    Int(accounts, L"PASSWORD_FORMAT", PASSWORD_FORMAT);
    Flag(accounts, L"LOG_FILE_TRANSFERS", LOG_FILE_TRANSFERS);
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::LoadAccountsDatabase", true);
  }
}

void CFTPUserData::LoadSettingsDatabase(const Recordset& s) {
  try {
    Int(s, L"IDLE_TIMEOUT", IDLE_TIMEOUT);
    Int(s, L"MAX_LOGINS", MAX_LOGINS);
    Int(s, L"MAX_MULTI_LOGIN", MAX_MULTI_LOGIN);
    Flag(s, L"HIDE_HIDDEN_FILES", HIDE_HIDDEN_FILES);
    Flag(s, L"ENABLE_MULTI_LOGIN", ENABLE_MULTI_LOGIN);
    Flag(s, L"ALLOW_ANONYMOUS", ALLOW_ANONYMOUS);
    Int(s, L"BAN_INTERVAL", BAN_INTERVAL);
    Int(s, L"BAN_TYPE", BAN_TYPE);
    Int(s, L"LISTEN_PORT", LISTEN_PORT);
    Int(s, L"RETRY_INTERVAL", RETRY_INTERVAL);
    Int(s, L"IDLE_TYPE", IDLE_TYPE);
    Flag(s, L"ENABLE_ALLOW_IDLING", ENABLE_ALLOW_IDLING);
    Flag(s, L"ENABLE_BLOCK_FXP", ENABLE_BLOCK_FXP);
    Flag(s, L"ENABLE_BYPASS_SERVER_MAX", ENABLE_BYPASS_SERVER_MAX);
    Flag(s, L"ENABLE_CUSTOM_LISTEN", ENABLE_CUSTOM_LISTEN);
    Flag(s, L"ENABLE_GLOBAL_PERM_BAN", ENABLE_GLOBAL_PERM_BAN);
    Flag(s, L"ENABLE_RETRY_BAN", ENABLE_RETRY_BAN);
    Flag(s, L"ENABLE_OWNER_CREATE", ENABLE_OWNER_CREATE);
    Flag(s, L"ENABLE_LOGIN_MESSAGE", ENABLE_LOGIN_MESSAGE);
    Text(s, L"LOGIN_FILE", LOGIN_FILE);
    Text(s, L"LISTEN_ADDRESS", LISTEN_ADDRESS);
    Flag(s, L"USE_BANDWIDTH_CAP", USE_BANDWIDTH_CAP);
    Flag(s, L"USE_BANDWIDTH_PER_USER", USE_BANDWIDTH_PER_USER);
    Int(s, L"DOWNLOAD_BANDWIDTH_CAP", DOWNLOAD_BANDWIDTH_CAP);
    Int(s, L"UPLOAD_BANDWIDTH_CAP", UPLOAD_BANDWIDTH_CAP);
    Flag(s, L"ENABLE_RESTRICTED", ENABLE_RESTRICTED);
    Flag(s, L"RESTRICT_NON_LISTED", RESTRICT_NON_LISTED);
    Int(s, L"MAX_LOGIN_ATTEMPTS", MAX_LOGIN_ATTEMPTS);
    Flag(s, L"USE_LOGIN_RESTRICTIONS", USE_LOGIN_RESTRICTIONS);
    if (const Variant* v = Column(s, L"LOGIN_RESTRICTIONS")) {
      // Day-major, 24 characters a day from Sunday; "1" allows the hour. Missing positions keep
      // their cells, characters past the 168th are ignored.
      const std::wstring grid = v->ToString();
      // The index splits into day and hour: position 30 gives day 30 / 24 = 1, Monday, and hour 30
      // % 24 = 6. A character other than "1" closes the hour.
      for (size_t i = 0; i < grid.size() && i < 7 * 24; ++i) m_loginTimeGrid[i / 24][i % 24] = grid[i] == L'1';
    }
    Flag(s, L"FORCE_SSL_LOGIN", FORCE_SSL_LOGIN);
    // Bits are only ever added here. A false or NULL column does not clear one, so the result
    // builds on the flags that were there before the load.
    for (const auto& c : kSiteCommandColumns) {
      const Variant* v = Column(s, c.column);
      if (v && v->ToBool()) (c.admin ? ADMIN_FLAGS : SERVER_FLAGS) |= c.bit;
    }
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::LoadSettingsDatabase", true);
  }
}

// The rows were already picked by LoadDatabaseUser and may belong to the group. A ratio of 0 is
// stored as it is; the ratio getters of CFTPUser turn it into 1 when it is read.
void CFTPUserData::LoadRatioQuotaDatabase(const Recordset& ratios, const Recordset& quotas) {
  try {
    Flag(ratios, L"ENABLE_RATIO", ENABLE_RATIO);
    Int(ratios, L"RATIO_CREDIT", RATIO_CREDIT);
    Int(ratios, L"RATIO_CREDIT_TYPE", RATIO_CREDIT_TYPE);
    Int(ratios, L"DOWNLOAD_RATIO", DOWNLOAD_RATIO);
    Int(ratios, L"UPLOAD_RATIO", UPLOAD_RATIO);
    Flag(quotas, L"ENABLE_QUOTA", ENABLE_QUOTA);
    Int(quotas, L"MAX_QUOTA", MAX_QUOTA);
    Int(quotas, L"QUOTA_TYPE", QUOTA_TYPE);
    Flag(quotas, L"SHOW_QUOTA_UPDATES", SHOW_QUOTA_UPDATES);
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::LoadRatioQuotaDatabase", true);
  }
}

// ---- group data and home folder ----

bool CFTPUserData::IsGroupAccount(Connection& connection, const Variant& accountID, Variant& groupID) {
  // The member variables change only when a membership is found; a false result leaves earlier
  // group data in place. If an account has several memberships, the ORDER BY makes the one with
  // the lowest GROUPACCOUNT.ID count. The inner join passes over memberships whose group row no
  // longer exists.
  try {
    Recordset rs = Query(connection,
                         L"SELECT GROUPACCOUNT.GROUP_ID AS GROUP_ID, GROUPS.NAME AS GROUP_NAME FROM GROUPACCOUNT "
                         L"INNER JOIN GROUPS ON GROUPACCOUNT.GROUP_ID = GROUPS.ID WHERE GROUPACCOUNT.ACCOUNT_ID = ? "
                         L"ORDER BY GROUPACCOUNT.ID",
                         {accountID});
    if (rs.IsEOF()) return false;
    groupID = rs.GetValue(L"GROUP_ID");
    m_groupID = groupID;
    m_groupFlag = 1;
    const Variant& name = rs.GetValue(L"GROUP_NAME");
    m_groupName = name.IsNullOrEmpty() ? std::wstring() : name.ToString();
    return true;
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::IsGroupAccount", true);
    return false;
  }
}

void CFTPUserData::ProcessGroupData(Connection& connection, const Recordset& accounts) {
  try {
    const Variant* properties = Column(accounts, L"IPRULES_PROPERTIES");
    // The group flag is tested before the property is converted, so an account outside a group may
    // hold NULL there without raising an error.
    if (m_groupFlag != 1) return;
    // A NULL property for a group member is a conversion error.
    if ((properties ? *properties : Variant::Null()).ToInt32() != 1) return;
    Recordset group =
        Query(connection, L"SELECT ENABLE_IP_RULES, BLOCK_UNLISTED_IPMASKS FROM GROUPS WHERE ID = ?", {m_groupID});
    if (group.IsEOF()) return;
    // The group's values replace the ones LoadAccountsDatabase read from the account row, and a
    // NULL in the group row leaves the account's value standing. With a property other than 1 this
    // point is not reached and the account's own flags hold.
    Flag(group, L"ENABLE_IP_RULES", ENABLE_IP_RULES);
    Flag(group, L"BLOCK_UNLISTED_IPMASKS", BLOCK_UNLISTED_IPMASKS);
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::ProcessGroupData", true);
  }
}

// Checks the home folder on disk straight from the database, without loading the account. It is
// not free of side effects, because IsGroupAccount stores the group data of the queried account in
// this object.
bool CFTPUserData::AccountFolderExists(Connection& connection, const Variant& accountID) {
  auto exists = [](const std::wstring& path) {
    // Trailing separators are cut, but one character is left so that the root itself survives:
    // "/data/ftp//" becomes "/data/ftp", while "/" stays "/".
    std::wstring p = path;
    while (p.size() > 1 && (p.back() == L'/' || p.back() == L'\\')) p.pop_back();
    if (p.empty()) return false;
    std::error_code ec;
    // The error_code overload does not throw on a file system error and yields false, which
    // matters because the handler below catches only ComError. A plain file at the path counts as
    // existing too.
    return std::filesystem::exists(platform::text::ToUtf8(p), ec);
  };
  try {
    Recordset acc = Query(connection,
                          L"SELECT HOME_FOLDER_ID, OS_AUTHENTICATION, IMPERSONATE_CLIENT, FOLDER_PROPERTIES "
                          L"FROM ACCOUNTS WHERE ACCOUNT_ID = ?",
                          {accountID});
    if (acc.IsEOF()) return false;
    // With both flags on, the answer is true without a look at the stored path or the disk.
    if (acc.GetValue(L"OS_AUTHENTICATION").ToBool() && acc.GetValue(L"IMPERSONATE_CLIENT").ToBool()) return true;
    const Variant homeFolderID = acc.GetValue(L"HOME_FOLDER_ID");
    const Variant folderProperties = acc.GetValue(L"FOLDER_PROPERTIES");
    Variant groupID;
    const bool inGroup = IsGroupAccount(connection, accountID, groupID);
    // FOLDER_PROPERTIES counts only for group members. An account outside a group that holds 2 is
    // therefore still checked against its own folder, as in LoadDatabaseUser.
    int properties = 1;
    if (inGroup && !folderProperties.IsNullOrEmpty()) properties = folderProperties.ToInt32();
    // With 0 the group's folders are merged into the account's tree, whose root is still the
    // account's home folder, so 0 and 1 check the same row.
    if (properties == 0 || properties == 1) {
      Recordset folder = Query(connection, L"SELECT NAME FROM FOLDERS WHERE ID = ?", {homeFolderID});
      if (folder.IsEOF()) return false;
      const Variant& name = folder.GetValue(L"NAME");
      return !name.IsNullOrEmpty() && exists(name.ToString());
    }
    if (properties == 2) {
      Recordset folder = Query(connection, L"SELECT NAME FROM GROUPFOLDERS WHERE GROUP_ID = ? AND ALIAS = ?",
                               {groupID, Variant(L"/")});
      if (folder.IsEOF()) return false;
      const Variant& name = folder.GetValue(L"NAME");
      return !name.IsNullOrEmpty() && exists(name.ToString());
    }
    return false;
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::AccountFolderExists", true);
    return false;
  }
}

// ---- masks, rules and limits ----

void CFTPUserData::LoadFileTypes(Connection& connection) {
  try {
    // By the loaded account's own ID: a rename between the reads cannot hand this account the
    // rules of another.
    if (m_accountID.IsNullOrEmpty()) return;
    Recordset acc =
        Query(connection, L"SELECT SETTINGS_ID, ID, IPRULES_PROPERTIES FROM ACCOUNTS WHERE ID = ?", {m_accountID});
    if (acc.IsEOF()) return;
    const Variant settingsID = acc.GetValue(L"SETTINGS_ID");
    const Variant id = acc.GetValue(L"ID");
    const Variant ipProperties = acc.GetValue(L"IPRULES_PROPERTIES");

    // The two calls differ in the flag column, the target list and its lock. Rows are appended to
    // what the list already holds, duplicates included.
    auto masks = [&](const wchar_t* sql, std::vector<std::wstring>& list, CManagedCriticalSection& lock) {
      Recordset rs = Query(connection, sql, {settingsID, Variant(true)});
      for (; !rs.IsEOF(); rs.MoveNext()) {
        std::wstring mask = rs.GetValue(L"FILEMASK").ToString();
        // The lock is held for a single append, not for the query or the conversion, so readers of
        // the list do not wait on the database.
        CLockResource guard(lock);
        list.push_back(std::move(mask));
      }
    };
    masks(L"SELECT * FROM FILETYPES WHERE SETTINGS_ID = ? AND BLOCKFILE = ?", m_blockedFileMasks, m_blockedFileLock);
    masks(L"SELECT * FROM FILETYPES WHERE SETTINGS_ID = ? AND FREEFILE = ?", m_freeFileMasks, m_freeFileLock);

    // Rules are keyed by mask, so a later row with the same mask replaces the earlier type. Rows
    // that are not enabled are passed over before their mask is read.
    auto rules = [&](const wchar_t* sql, const Variant& owner) {
      Recordset rs = Query(connection, sql, {owner});
      for (; !rs.IsEOF(); rs.MoveNext()) {
        if (!rs.GetValue(L"ENABLE").ToBool()) continue;
        std::wstring mask = rs.GetValue(L"HOST_IP_MASK").ToString();
        const int32_t type = rs.GetValue(L"RESTRICTION_TYPE").ToInt32();
        CLockResource guard(m_addressRuleLock);
        m_addressRules[std::move(mask)] = type;
      }
    };
    const wchar_t* const kAccountRules = L"SELECT * FROM ACCOUNTIPRULES WHERE ACCOUNT_ID = ?";
    const wchar_t* const kGroupRules = L"SELECT * FROM GROUPIPRULES WHERE GROUP_ID = ?";
    if (m_groupFlag != 1) {
      rules(kAccountRules, id);
    } else {
      // In case 2 the group's rules go in first so that the account's win: if both have a rule for
      // the same mask, the group's with type 0 and the account's with type 1, the map ends with 1.
      // A number outside 0 to 2 loads no address rules.
      switch (ipProperties.ToInt32()) {
        case 0: rules(kAccountRules, id); break;
        case 1: rules(kGroupRules, m_groupID); break;
        case 2:
          rules(kGroupRules, m_groupID);
          rules(kAccountRules, id);
          break;
        default: break;
      }
    }

    // Login-name rules are read for type 2 accounts alone; for other types the map stays as it
    // was. A name listed twice keeps the type of the later row.
    if (ACCOUNT_TYPE == 2) {
      Recordset rs = Query(connection, L"SELECT * FROM AUTOOSLOGINRULES WHERE ACCOUNT_ID = ?", {id});
      for (; !rs.IsEOF(); rs.MoveNext()) {
        std::wstring name = rs.GetValue(L"LOGIN_NAME").ToString();
        const int32_t type = rs.GetValue(L"ACCESS_TYPE").ToInt32();
        CLockResource guard(m_loginRuleLock);
        m_loginNameRules[std::move(name)] = type;
      }
    }
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::LoadFileTypes", true);
  }
}

void CFTPUserData::LoadLimits(Connection& connection) {
  try {
    if (m_accountID.IsNullOrEmpty()) return;
    Recordset acc = Query(connection, L"SELECT ID, LIMITS_PROPERTIES FROM ACCOUNTS WHERE ID = ?", {m_accountID});
    if (acc.IsEOF()) return;
    const Variant id = acc.GetValue(L"ID");
    Recordset rows;
    if (m_groupFlag != 1) {
      rows =
          Query(connection, L"SELECT * FROM ACCOUNTLIMITS WHERE ACCOUNT_ID = ? AND ENABLED = ?", {id, Variant(true)});
    } else {
      const Variant& p = acc.GetValue(L"LIMITS_PROPERTIES");
      // NULL becomes -1, which matches neither branch below, so a group member without the
      // property gets no limits and raises no conversion error.
      const int properties = p.IsNullOrEmpty() ? -1 : p.ToInt32();
      // Limits come from one table or the other, with no merged choice as the address rules have:
      // 0 reads the account's, 1 the group's, and other values end the method.
      if (properties == 0)
        rows =
            Query(connection, L"SELECT * FROM ACCOUNTLIMITS WHERE ACCOUNT_ID = ? AND ENABLED = ?", {id, Variant(true)});
      else if (properties == 1)
        rows = Query(connection, L"SELECT * FROM GROUPLIMITS WHERE GROUP_ID = ? AND ENABLED = ?",
                     {m_groupID, Variant(true)});
      else return;
    }
    for (; !rows.IsEOF(); rows.MoveNext()) {
      const int32_t type = rows.GetValue(L"TYPE").ToInt32();
      const int32_t direction = rows.GetValue(L"DIRECTION").ToInt32();
      const int32_t units = rows.GetValue(L"UNITS").ToInt32();
      const int32_t limit = rows.GetValue(L"LIMIT").ToInt32();
      // A kind, direction or unit with no meaning would otherwise take a default and limit
      // something the row never named.
      if (type < 0 || type > 6 || direction < 0 || direction > 1 || units < 0 || units > 1) continue;
      // A limit of type 0 marks the account as having a disk quota. Nothing in this method lowers
      // the flag again, and Reset preserves it.
      if (type == 0) m_hasDiskQuota = 1;
      CTransferLimit entry;
      entry.Set(type, direction, units, limit);
      // The guard lives until the end of the loop pass, so it covers only the append and is free
      // again while the next row is fetched. Limits added before a failing row remain in the list.
      CLockResource guard(m_limitsLock);
      m_limits.push_back(entry);
    }
  } catch (const ComError& e) {
    RecordComException(e, L"CFTPUserData::LoadLimits", true);
  }
}

}  // namespace halyard
