/*
 * Holds the database schema as constant data and answers lookups in it. kTables describes the
 * tables an installation creates, kLegacyTables the older ones, and kAdditions the columns an
 * existing table may lack, so a table's current shape is its creation list plus its additions.
 * FindTableDef searches both table lists by name, while StoredQueryText picks a statement by
 * number and provider. AdoType and DefinedSize turn the provider-neutral column kinds into ADO
 * types and sizes. The data is constexpr at namespace scope, so returned pointers and spans stay
 * valid for the life of the program.
 */
#include "keelson/schema/schema_tables.h"

#include <cwctype>

#include "platform/db/db.h"

namespace keelson::schema {
namespace {

// Columns are listed in creation order, indexes in the order they are appended; the first
// column of every table is the auto-increment ID and the first index its primary key.
constexpr ColumnDef kAccountsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"SETTINGS_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"HOME_FOLDER_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"QUOTA_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"RATIO_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"PASSWORD", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"ACCOUNT_ENABLED", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FILES_DOWNLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FILES_UPLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FIRST_LOGIN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"KB_DOWNLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"KB_UPLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"LAST_LOGIN_IP", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"HIGHEST_UPLOAD_RATE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"HIGHEST_DOWNLOAD_RATE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"USE_EXPIRE_DATE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"LAST_LOGIN_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"EXPIRE_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// The two flags are primary and unique, in the order CreateIndex takes them. NAME and ACCOUNT_ID
// are unique, so the database rejects a second account with either value, while the four plain
// indexes let several accounts point at one settings, folder, quota or ratio row.
constexpr IndexDef kAccountsIndexes[] = {
    {L"ACCOUNTSINDEX", L"ID", true, true},
    {L"ACCOUNTSNAMEINDEX", L"NAME", false, true},
    {L"ACCOUNTSIDINDEX", L"ACCOUNT_ID", false, true},
    {L"SETTINGSIDINDEX", L"SETTINGS_ID", false, false},
    {L"HOMEFOLDERIDINDEX", L"HOME_FOLDER_ID", false, false},
    {L"QUOTAIDINDEX", L"QUOTA_ID", false, false},
    {L"RATIOIDINDEX", L"RATIO_ID", false, false},
};

// After the kind come the required flag, the auto-increment flag, the kind of default and its
// number. BAN_TYPE with false, false, Number, 0 is thus a nullable column that defaults to 0,
// while ACCOUNT_ID is required without a default, so an insert has to supply it. BAN_DATE also
// stands in kBanListAdditions: a new table gets it here, an older one there.
constexpr ColumnDef kBanListColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"BANNED_IP", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"BAN_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"BAN_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// ACCOUNTIDINDEX recurs as a name in other tables. That is no clash, since Jet and SQL Server
// scope index names to their table. It is not unique, so one account can have several ban rows.
constexpr IndexDef kBanListIndexes[] = {
    {L"BANLISTINDEX", L"ID", true, true},
    {L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false},
};

// A folder row inserted without permission values can be read, appended to and listed, and passes
// its flags down; the other permissions start at 0. NEXT_SPECIAL and NEXT_VIRTUAL have neither a
// default nor the required flag, so they stay null until written, and a reader has to tell null
// from 0. The three columns of kFoldersAdditions are not in this list, so creation alone does not
// complete the table.
constexpr ColumnDef kFoldersColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"ROOT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NEXT_SPECIAL", ColumnKind::Integer, false, false, DefaultKind::None, 0},
    {L"NEXT_VIRTUAL", ColumnKind::Integer, false, false, DefaultKind::None, 0},
    {L"ALIAS", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FILE_PERMISSION_NONE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FILE_PERMISSION_READ", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FILE_PERMISSION_WRITE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FILE_PERMISSION_APPEND", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FILE_PERMISSION_DELETE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FILE_PERMISSION_RENAME", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_NONE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_LIST", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FOLDER_PERMISSION_CREATE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_REMOVE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_DENY", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"PASS_DOWN_FLAGS", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"USE_MAPNETWORK_DRIVE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"NETWORK_DRIVE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"NETWORK_USERNAME", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"NETWORK_PASSWORD", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"NETWORK_PATH", ColumnKind::Text, false, false, DefaultKind::None, 0},
};
// Neither ACCOUNT_ID nor ROOT_ID is unique: an account may own many folder rows, and many rows may
// share one root.
constexpr IndexDef kFoldersIndexes[] = {
    {L"FOLDERSINDEX", L"ID", true, true},
    {L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false},
    {L"ROOTIDINDEX", L"ROOT_ID", false, false},
};

// The three reference columns are required and have no default, so the rows they point at have to
// be known when the group is inserted. HOME_FOLDER_ID, which Accounts has from its creation,
// reaches this table through kGroupsAdditions.
constexpr ColumnDef kGroupsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"SETTINGS_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"QUOTA_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"RATIO_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
};
// Group names are unique among groups. This index does not look at Accounts, so a group and an
// account can carry the same name.
constexpr IndexDef kGroupsIndexes[] = {
    {L"GROUPSINDEX", L"ID", true, true},
    {L"GROUPSNAMEINDEX", L"NAME", false, true},
    {L"GROUPSSETTINGSIDINDEX", L"SETTINGS_ID", false, false},
    {L"GROUPSQUOTAIDINDEX", L"QUOTA_ID", false, false},
    {L"GROUPSRATIOIDINDEX", L"RATIO_ID", false, false},
};

// Queries 2020 and 2021 copy a row by naming each column except ID, including CURRENT_QUOTA, so
// the copy starts with the usage of the original. A column added here has to be added to both
// queries as well, or the copy gets its default instead of the source value.
constexpr ColumnDef kQuotasColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"QUOTA_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"CURRENT_QUOTA", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"MAX_QUOTA", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"ENABLE_QUOTA", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// The key on ID also serves the copy queries, which pick their source row by that column.
constexpr IndexDef kQuotasIndexes[] = {
    {L"QUOTASINDEX", L"ID", true, true},
};

// A new row stands for one to one, 1 down and 1 up, with no credit and the ratio switched off. The
// six columns after ID are the ones that queries 2022 and 2023 copy, so a change to this list
// concerns both statements.
constexpr ColumnDef kRatiosColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"RATIO_CREDIT", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"RATIO_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"DOWNLOAD_RATIO", ColumnKind::Integer, false, false, DefaultKind::Number, 1},
    {L"UPLOAD_RATIO", ColumnKind::Integer, false, false, DefaultKind::Number, 1},
    {L"RATIO_CREDIT_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"ENABLE_RATIO", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// Ratio rows are found by ID alone. RATIOIDINDEX and GROUPSRATIOIDINDEX cover the other direction,
// from a ratio to the accounts and groups that use it.
constexpr IndexDef kRatiosIndexes[] = {
    {L"RATIOSINDEX", L"ID", true, true},
};

// This is the short first form of the table; the larger part of its columns comes from
// kServerSettingsAdditions. Five names stand in both lists: SERVERNAME, USE_BANDWIDTH_CAP,
// BANDWIDTH_CAP, PRIORITY_CLASS and VERSION. For them the definition here wins on a new database,
// because the addition finds the column present. The difference shows in VERSION, which defaults
// to 1 when created here and to 0 when added to an older table.
constexpr ColumnDef kServerSettingsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"DEFAULT_PORT", ColumnKind::Integer, false, false, DefaultKind::Number, 21},
    {L"SERVER_MAX_USERS", ColumnKind::Integer, false, false, DefaultKind::Number, 200},
    {L"ACITVE_DAYS", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FROM_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"TO_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"FROM_TIME", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"TO_TIME", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"AUTO_ACTIVATE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"USE_DATE_INTERVAL", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"USE_TIME_INTERVAL", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"USE_DEFAULT_PORT", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"USE_SERVER_MAX", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"USE_DEFAULT_INTERFACE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"USE_BANDWIDTH_CAP", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"BANDWIDTH_CAP", ColumnKind::Integer, false, false, DefaultKind::Number, 1},
    {L"VERSION", ColumnKind::Double, false, false, DefaultKind::Number, 1},
    {L"PRIORITY_CLASS", ColumnKind::Integer, false, false, DefaultKind::Number, 32},
    {L"PASSWORD_HASH", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"SERVERNAME", ColumnKind::Text, false, false, DefaultKind::None, 0},
};
// Nothing but ID is unique, so the schema itself does not limit the table to one settings row.
constexpr IndexDef kServerSettingsIndexes[] = {
    {L"SERVERSETTINGSINDEX", L"ID", true, true},
};

// Limits and their switches are separate columns, so a number can be stored while its switch is
// off. ENABLE_MAX_LOGIN starts at 1 with MAX_LOGINS 200, whereas ENABLE_RETRY_BAN starts at 0
// although RETRY_INTERVAL already holds 15 and BAN_INTERVAL 300. Code that reads a limit has to
// look at its switch too.
constexpr ColumnDef kSettingsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"LISTEN_ADDRESS", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"LOGIN_FILE", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"ID_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"BAN_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"BAN_INTERVAL", ColumnKind::Integer, false, false, DefaultKind::Number, 300},
    {L"IDLE_TIMEOUT", ColumnKind::Integer, false, false, DefaultKind::Number, 300},
    {L"MAX_MULTI_LOGIN", ColumnKind::Integer, false, false, DefaultKind::Number, 1},
    {L"IDLE_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"LISTEN_PORT", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"MAX_LOGINS", ColumnKind::Integer, false, false, DefaultKind::Number, 200},
    {L"RETRY_INTERVAL", ColumnKind::Integer, false, false, DefaultKind::Number, 15},
    {L"ALLOW_ANONYMOUS", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"HIDE_HIDDEN_FILES", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"ENABLE_ALLOW_IDLING", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"ENABLE_BLOCK_FXP", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"ENABLE_BYPASS_SERVER_MAX", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"ENABLE_CUSTOM_LISTEN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"ENABLE_MAX_LOGIN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"ENABLE_RETRY_BAN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"ENABLE_MULTI_LOGIN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"ENABLE_OWNER_CREATE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"ENABLE_GLOBAL_PERM_BAN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"ENABLE_LOGIN_MESSAGE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"USE_BANDWIDTH_PER_USER", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// Accounts and Groups refer to these rows through SETTINGS_ID, and both index that column on their
// own side.
constexpr IndexDef kSettingsIndexes[] = {
    {L"SETTINGSINDEX", L"ID", true, true},
};

// The statistics queries read this table: LOGIN supplies the month, day or hour they group by,
// KB_DOWNLOADED and KB_UPLOADED the sums, and the two file counters feed queries 2038 and 2039.
// LOGIN is nullable, and a row without it matches no date filter, yet query 2006 still counts its
// kilobytes because it has no filter.
constexpr ColumnDef kUserLogsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"FILES_DOWNLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FILES_UPLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"KB_DOWNLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"KB_UPLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"MAX_UPLOAD_RATE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"MAX_DOWNLOAD_RATE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"IP_ADDRESS", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"HOST_ADDRESS", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"LOGIN", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"LOGOUT", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// The account index supports the join of queries 2038 and 2039, which match ACCOUNT_ID with the ID
// column of Accounts and not with its ACCOUNT_ID column. LOGIN has no index here, although the
// date queries filter on it.
constexpr IndexDef kUserLogsIndexes[] = {
    {L"USERLOGSINDEX", L"ID", true, true},
    {L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false},
};

// Column for column the same as kFoldersColumns, in the same order and with the same defaults,
// except that GROUP_ID stands where ACCOUNT_ID does. Both tables also share kFoldersAdditions, so
// a change to one creation list usually belongs in the other, or code that treats both kinds of
// folder alike meets different columns.
constexpr ColumnDef kGroupFoldersColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GROUP_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"ROOT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NEXT_SPECIAL", ColumnKind::Integer, false, false, DefaultKind::None, 0},
    {L"NEXT_VIRTUAL", ColumnKind::Integer, false, false, DefaultKind::None, 0},
    {L"ALIAS", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FILE_PERMISSION_NONE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FILE_PERMISSION_READ", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FILE_PERMISSION_WRITE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FILE_PERMISSION_APPEND", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FILE_PERMISSION_DELETE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FILE_PERMISSION_RENAME", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_NONE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_LIST", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"FOLDER_PERMISSION_CREATE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_REMOVE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"FOLDER_PERMISSION_DENY", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"PASS_DOWN_FLAGS", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"USE_MAPNETWORK_DRIVE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"NETWORK_DRIVE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"NETWORK_USERNAME", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"NETWORK_PASSWORD", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"NETWORK_PATH", ColumnKind::Text, false, false, DefaultKind::None, 0},
};
// Mirrors kFoldersIndexes with GROUP_ID in place of ACCOUNT_ID. ROOTIDINDEX keeps its name, as the
// two indexes live in different tables.
constexpr IndexDef kGroupFoldersIndexes[] = {
    {L"GROUPFOLDERSINDEX", L"ID", true, true},
    {L"GROUPIDINDEX", L"GROUP_ID", false, false},
    {L"ROOTIDINDEX", L"ROOT_ID", false, false},
};

// Every column is required, and none has a default, so an insert has to give the account, the
// folder and the name together; only ID is filled in by the database.
constexpr ColumnDef kAccountFoldersMTColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"FOLDER_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
};
// The key is the sole index. Neither the account and folder pair nor the name is unique, and a
// search by either has no index to use.
constexpr IndexDef kAccountFoldersMTIndexes[] = {
    {L"ACCOUNTFOLDERMT_INDEX", L"ID", true, true},
};

// Has the same four columns as kAccountFoldersMTColumns, ACCOUNT_ID included; there is no GROUP_ID
// column, so statements against this table have to use the account column.
constexpr ColumnDef kGroupFoldersMTColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"FOLDER_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
};
// The key name differs from that of the account table by its GROUP prefix. Primary key names are
// distinct throughout these lists, which matters on SQL Server, where constraint names share one
// namespace per schema.
constexpr IndexDef kGroupFoldersMTIndexes[] = {
    {L"GROUPFOLDERMT_INDEX", L"ID", true, true},
};

// One mask row carries two independent switches, both 0 by default. A row inserted with a mask
// alone therefore marks its files neither as free nor as blocked, and the columns do not exclude
// both being set.
constexpr ColumnDef kFileTypesColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"SETTINGS_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"FILEMASK", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"FREEFILE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"BLOCKFILE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// SETTINGS_ID has no index, and the same mask may occur more than once for one settings row.
constexpr IndexDef kFileTypesIndexes[] = {
    {L"FREEFILES_INDEX", L"ID", true, true},
};

// A script needs its GUID, type, start type, name and file name at insertion, since these are
// required without defaults. ENABLE starts at 0, so a newly registered script stays switched off
// until something sets it.
constexpr ColumnDef kScriptsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GUID", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"TYPE", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"START_TYPE", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"FILENAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"ENABLE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// GUID and FILENAME are each unique on their own, so registering one file under a second GUID
// fails, as does reusing a GUID for another file. NAME is free to repeat.
constexpr IndexDef kScriptsIndexes[] = {
    {L"SCRIPTS_INDEX", L"ID", true, true},
    {L"SCRIPTSGUID_INDEX", L"GUID", false, true},
    {L"SCRIPTSFILENAME_INDEX", L"FILENAME", false, true},
};

// Links scripts to accounts, one row per link, so a script can serve several accounts and an
// account can have several scripts.
constexpr ColumnDef kAccountScriptsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"SCRIPT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
};
// With ID as the only indexed column, the database accepts the same script and account pair twice.
constexpr IndexDef kAccountScriptsIndexes[] = {
    {L"ACCOUNTSCRIPTS_INDEX", L"ID", true, true},
};

// The group counterpart of kAccountScriptsColumns: the same link with GROUP_ID in the last place.
// No row here names an account, so the accounts of the group have to be found through
// GroupAccount.
constexpr ColumnDef kGroupScriptsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"SCRIPT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"GROUP_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
};
// As with the account links, the pair itself is not constrained. No foreign key is declared in
// these definitions either, so the index does not tie a link to an existing script or group.
constexpr IndexDef kGroupScriptsIndexes[] = {
    {L"GROUPSCRIPTS_INDEX", L"ID", true, true},
};

// RESTRICTION_TYPE is required yet has the default 0, so an insert may leave it out and still
// satisfy the column. SERVER_IDENTIFIER is missing here and comes from the shared addition list
// that kAdditions assigns to this table.
constexpr ColumnDef kServerDomainsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GUID", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"HOST_IP_MASK", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"RESTRICTION_TYPE", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
};
// The GUID is unique, so inserting a mask again under its old GUID fails; the same mask under a
// new GUID is accepted.
constexpr IndexDef kServerDomainsIndexes[] = {
    {L"SERVERDOMAINSINDEX", L"ID", true, true},
    {L"SERVERDOMAINSGUIDINDEX", L"GUID", false, true},
};

// Both dates are nullable, which lets a row be written when a session starts and completed when it
// stops. A null SESSION_STOP has to be expected by readers, for a session that is running or one
// whose end was not recorded.
constexpr ColumnDef kServerLogsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"SESSION_START", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"SESSION_STOP", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// The key name says SERVERSTATS while the table is ServerLogs; the same pairing holds for its
// creating method, CreateServerStatsTable.
constexpr IndexDef kServerLogsIndexes[] = {
    {L"SERVERSTATS_INDEX", L"ID", true, true},
};

// DIRECTION and SUCCEEDED drive the top lists: query 2036 counts successful rows with direction 0
// and query 2037 those with direction 1. DIRECTION has no default, so it cannot be left out,
// whereas SUCCEEDED falls back to 0 and such a row stays out of both lists. KB_TRANSFERRED is a
// Double here, unlike the integer kilobyte counters of UserLogs.
constexpr ColumnDef kTransferLogsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"IP_ADDRESS", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"FILENAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"DIRECTION", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"KB_TRANSFERRED", ColumnKind::Double, true, false, DefaultKind::None, 0},
    {L"KB_TRANSFER_SPEED", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"SUCCEEDED", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"START_TIME", ColumnKind::Date, false, false, DefaultKind::None, 0},
    {L"END_TIME", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// Account and address are indexed without being unique, as one client produces many transfers. The
// top lists group by FILENAME, which has no index in this list.
constexpr IndexDef kTransferLogsIndexes[] = {
    {L"TRANSFERSTATS_INDEX", L"ID", true, true},
    {L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false},
    {L"IPADDRESSINDEX", L"IP_ADDRESS", false, false},
};

// Keeps its own traffic counters by USERNAME next to those in Accounts. LAST_LOGIN_DATE is Text,
// whereas the column of the same name in Accounts is a Date, so date comparison and date
// parameters do not carry over from one table to the other.
constexpr ColumnDef kOSUsersColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"USERNAME", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"FILES_DOWNLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"FILES_UPLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"KB_DOWNLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"KB_UPLOADED", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"MAX_UPLOAD_RATE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"MAX_DOWNLOAD_RATE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"LAST_LOGIN_IP", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"LAST_LOGIN_DATE", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"LOGIN_COUNT", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
};
// USERNAME is nullable and not unique, so an update by name can touch several rows or none.
constexpr IndexDef kOSUsersIndexes[] = {
    {L"OSUSERINDEX", L"ID", true, true},
};

// Upload and download have separate caps, each with its own switch. The caps default to 1 and the
// switches to 0, so the small default cap is not in force until its switch is set. ENABLED is a
// third switch for the row and also starts at 0.
constexpr ColumnDef kServerDynamicBandwidthColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ENABLED", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"USE_DOWNLOAD_CAP", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"DOWNLOAD_CAP", ColumnKind::Integer, false, false, DefaultKind::Number, 1},
    {L"USE_UPLOAD_CAP", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"UPLOAD_CAP", ColumnKind::Integer, false, false, DefaultKind::Number, 1},
    {L"TIME_PERIOD", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// TIME_PERIOD is not unique, so two rows may name the same period and the schema does not decide
// between them.
constexpr IndexDef kServerDynamicBandwidthIndexes[] = {
    {L"DYNAMICSERVERCAPINDEX", L"ID", true, true},
};

// Has the layout of ServerDomains, with EXCLUSION_TYPE in place of RESTRICTION_TYPE. The addition
// list named after this table serves three further tables as well.
constexpr ColumnDef kServerIPExclusionsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GUID", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"HOST_IP_MASK", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"EXCLUSION_TYPE", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
};
// In contrast to ServerDomains, the GUID has no unique index here, so the database does not reject
// a repeated one.
constexpr IndexDef kServerIPExclusionsIndexes[] = {
    {L"SERVEREXCLUSIONSINDEX", L"ID", true, true},
};

// INTERFACE is plain text and required. ENABLE starts at 0, so a listed interface counts as off
// until the row says otherwise.
constexpr ColumnDef kServerInterfacesColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GUID", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"INTERFACE", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"ENABLE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// Neither GUID nor INTERFACE is unique, and both are searched without an index.
constexpr IndexDef kServerInterfacesIndexes[] = {
    {L"SERVERINTERFACEINDEX", L"ID", true, true},
};

// Membership is kept as separate rows and not as a column of Accounts, so one account can belong
// to several groups.
constexpr ColumnDef kGroupAccountColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GROUP_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
};
// Looking up the members of a group, or the groups of an account, scans the table, since GROUP_ID
// and ACCOUNT_ID are not indexed.
constexpr IndexDef kGroupAccountIndexes[] = {
    {L"GROUPACCOUNTINDEX", L"ID", true, true},
};

// A rule without an explicit ENABLE is stored switched off. This is separate from ENABLE_IP_RULES
// in kAccountsAdditions, which defaults to 1 for the whole account, so a default account with a
// default rule has rules on but this one inactive.
constexpr ColumnDef kAccountIPRulesColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"HOST_IP_MASK", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"RESTRICTION_TYPE", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
    {L"ENABLE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// The account index fits the usual question, the rules of one account. It is not unique, as an
// account may have many rules.
constexpr IndexDef kAccountIPRulesIndexes[] = {
    {L"ACCOUNTIPRULESINDEX", L"ID", true, true},
    {L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false},
};

// Identical to kAccountIPRulesColumns apart from GROUP_ID. Keeping the two lists parallel lets one
// reading routine serve both with the owner column exchanged.
constexpr ColumnDef kGroupIPRulesColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GROUP_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"HOST_IP_MASK", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"RESTRICTION_TYPE", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
    {L"ENABLE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// GROUPIDINDEX also names an index of GroupFolders; the pair of primary key names, by contrast, is
// distinct.
constexpr IndexDef kGroupIPRulesIndexes[] = {
    {L"GROUPIPRULESINDEX", L"ID", true, true},
    {L"GROUPIDINDEX", L"GROUP_ID", false, false},
};

// LOGIN_NAME has to be given, while ACCESS_TYPE falls back to 0. Unlike the IP rules, a row has no
// ENABLE column, so a rule is withdrawn by deleting it or through the account's ENABLE_LOGIN_RULES
// switch.
constexpr ColumnDef kAutoOSLoginRulesColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"LOGIN_NAME", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"ACCESS_TYPE", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
};
// The same login name may occur in several rules, for one account or for different ones, as only
// ID is unique.
constexpr IndexDef kAutoOSLoginRulesIndexes[] = {
    {L"AUTOOSLOGINRULESINDEX", L"ID", true, true},
    {L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false},
};

// ENABLE defaults to 1, the reverse of the rule and script tables: a command inserted with just
// its name and text is available at once. COMMAND and INFO are required, so an entry without a
// description needs at least an explicit text.
constexpr ColumnDef kServerFTPCommandsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"COMMAND", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"INFO", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"ENABLE", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
};
// COMMAND is not unique, so filling the table a second time would add second rows instead of
// failing. Whoever fills it has to check first what is already there.
constexpr IndexDef kServerFTPCommandsIndexes[] = {
    {L"SERVERFTPCOMMANDSINDEX", L"ID", true, true},
};

// LOG_SERVER_UPTIME and TRACK_CLIENT_LOGIN also exist in ServerSettings through its additions,
// with the same default of 1, so a reader has to know which table it means. SERVERFILELOG_LIMIT
// holds 10 from the start, but its switch is 0. SERVER_IDENTIFIER is part of the creation list
// here, and the table therefore has no entry in kAdditions.
constexpr ColumnDef kServerLogSettingsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"LOG_SERVER_UPTIME", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"TRACK_CLIENT_LOGIN", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"CLIENTLOGINLOG_DELETION", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"LOG_FILE_TRANSFERS", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"TRANSFERLOG_DELETION", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"ENABLE_SERVERFILELOG_LIMIT", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
    {L"SERVERFILELOG_LIMIT", ColumnKind::Integer, false, false, DefaultKind::Number, 10},
    {L"SERVERFILELOG_DELETION", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"CLIENTFILELOG_DELETION", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"CLIENTFILELOG_DATEPREFIX", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"SERVER_IDENTIFIER", ColumnKind::Text, false, false, DefaultKind::None, 0},
};
// SERVER_IDENTIFIER is nullable and not unique, so the schema does not enforce one row per server.
constexpr IndexDef kServerLogSettingsIndexes[] = {
    {L"SERVERLOGSETTINGSINDEX", L"ID", true, true},
};

// SERVER_IDENTIFIER is required here, whereas ServerLogSettings allows it to be null: a folder
// speed cannot be stored without naming its server. Both speeds default to 0, and APPLY_SUBFOLDERS
// to 1, so a new row covers the folders below unless told otherwise.
constexpr ColumnDef kServerFolderBandwidthColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GUID", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"FOLDER", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"UPLOAD_SPEED", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
    {L"DOWNLOAD_SPEED", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
    {L"APPLY_SUBFOLDERS", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 1},
    {L"SERVER_IDENTIFIER", ColumnKind::Text, true, false, DefaultKind::None, 0},
};
// FOLDER and GUID can both repeat, including for the same server.
constexpr IndexDef kServerFolderBandwidthIndexes[] = {
    {L"SERVERFOLDERBANDWIDTHINDEX", L"ID", true, true},
};

// One row is one limit, described by TYPE, DIRECTION and UNITS, so an account takes as many rows
// as it has limits. These columns and LIMIT have no default, and an incomplete limit is rejected
// at insertion. ENABLED starts at 0. LIMIT is a Double, which leaves room for fractions of a unit.
constexpr ColumnDef kAccountLimitsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"ACCOUNT_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"TYPE", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"DIRECTION", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"UNITS", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"LIMIT", ColumnKind::Double, true, false, DefaultKind::None, 0},
    {L"ENABLED", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// The combination of account, type, direction and units is not unique, so contradictory rows can
// coexist.
constexpr IndexDef kAccountLimitsIndexes[] = {
    {L"ACCOUNTLIMIT_INDEX", L"ID", true, true},
};

// Repeats kAccountLimitsColumns with GROUP_ID as the owner. TYPE, DIRECTION and UNITS are stored
// as bare integers in both tables, so a new value has to be understood by the readers of both.
constexpr ColumnDef kGroupLimitsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"GROUP_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"TYPE", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"DIRECTION", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"UNITS", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"LIMIT", ColumnKind::Double, true, false, DefaultKind::None, 0},
    {L"ENABLED", ColumnKind::Boolean, true, false, DefaultKind::Boolean, 0},
};
// As in AccountLimits, finding the limits of one owner has no index to use.
constexpr IndexDef kGroupLimitsIndexes[] = {
    {L"GROUPLIMIT_INDEX", L"ID", true, true},
};

// Each entry ties a table name to the CADOManager method that creates it and to the two arrays
// above. The method is given as text, so renaming it in the class does not change the string, and
// the compiler will not notice. A pair such as ServerLogs with CreateServerStatsTable shows that
// one name cannot be derived from the other. A definition left out of this list is missing from
// InstalledTables.
constexpr TableDef kTables[] = {
    {L"Accounts", L"CADOManager::CreateAccountsTable", kAccountsColumns, kAccountsIndexes},
    {L"BanList", L"CADOManager::CreateBanListTable", kBanListColumns, kBanListIndexes},
    {L"Folders", L"CADOManager::CreateFoldersTable", kFoldersColumns, kFoldersIndexes},
    {L"Groups", L"CADOManager::CreateGroupsTable", kGroupsColumns, kGroupsIndexes},
    {L"Quotas", L"CADOManager::CreateQuotasTable", kQuotasColumns, kQuotasIndexes},
    {L"Ratios", L"CADOManager::CreateRatiosTable", kRatiosColumns, kRatiosIndexes},
    {L"ServerSettings", L"CADOManager::CreateServerSettingsTable", kServerSettingsColumns, kServerSettingsIndexes},
    {L"Settings", L"CADOManager::CreateSettingsTable", kSettingsColumns, kSettingsIndexes},
    {L"UserLogs", L"CADOManager::CreateUserLogsTable", kUserLogsColumns, kUserLogsIndexes},
    {L"GroupFolders", L"CADOManager::CreateGroupFoldersTable", kGroupFoldersColumns, kGroupFoldersIndexes},
    {L"AccountFoldersMT", L"CADOManager::CreateAccountMergeTable", kAccountFoldersMTColumns, kAccountFoldersMTIndexes},
    {L"GroupFoldersMT", L"CADOManager::CreateGroupMergeTable", kGroupFoldersMTColumns, kGroupFoldersMTIndexes},
    {L"FileTypes", L"CADOManager::CreateFilesTypesTable", kFileTypesColumns, kFileTypesIndexes},
    {L"Scripts", L"CADOManager::CreateScriptsTable", kScriptsColumns, kScriptsIndexes},
    {L"AccountScripts", L"CADOManager::CreateAccountScriptsTable", kAccountScriptsColumns, kAccountScriptsIndexes},
    {L"GroupScripts", L"CADOManager::CreateGroupScriptsTable", kGroupScriptsColumns, kGroupScriptsIndexes},
    {L"ServerDomains", L"CADOManager::CreateServerDomainsTable", kServerDomainsColumns, kServerDomainsIndexes},
    {L"ServerLogs", L"CADOManager::CreateServerStatsTable", kServerLogsColumns, kServerLogsIndexes},
    {L"TransferLogs", L"CADOManager::CreateTransferStatsTable", kTransferLogsColumns, kTransferLogsIndexes},
    {L"OSUsers", L"CADOManager::CreateOSUserTable", kOSUsersColumns, kOSUsersIndexes},
    {L"ServerDynamicBandwidth", L"CADOManager::CreateServerDynamicBandwidthTable", kServerDynamicBandwidthColumns,
     kServerDynamicBandwidthIndexes},
    {L"ServerIPExclusions", L"CADOManager::CreateServerExclusionTable", kServerIPExclusionsColumns,
     kServerIPExclusionsIndexes},
    {L"ServerInterfaces", L"CADOManager::CreateServerInterfacesTable", kServerInterfacesColumns,
     kServerInterfacesIndexes},
    {L"GroupAccount", L"CADOManager::CreateGroupAccountTable", kGroupAccountColumns, kGroupAccountIndexes},
    {L"AccountIPRules", L"CADOManager::CreateAccountIPRulesTable", kAccountIPRulesColumns, kAccountIPRulesIndexes},
    {L"GroupIPRules", L"CADOManager::CreateGroupIPRulesTable", kGroupIPRulesColumns, kGroupIPRulesIndexes},
    {L"AutoOSLoginRules", L"CADOManager::CreateAutoOSLoginRulesTable", kAutoOSLoginRulesColumns,
     kAutoOSLoginRulesIndexes},
    {L"ServerFTPCommands", L"CADOManager::CreateFTPCommandsTable", kServerFTPCommandsColumns,
     kServerFTPCommandsIndexes},
    {L"ServerLogSettings", L"CADOManager::CreateServerLogSettingsTable", kServerLogSettingsColumns,
     kServerLogSettingsIndexes},
    {L"ServerFolderBandwidth", L"CADOManager::CreateServerFolderBandwidthTable", kServerFolderBandwidthColumns,
     kServerFolderBandwidthIndexes},
    {L"AccountLimits", L"CADOManager::CreateAccountLimitsTable", kAccountLimitsColumns, kAccountLimitsIndexes},
    {L"GroupLimits", L"CADOManager::CreateGroupLimitsTable", kGroupLimitsColumns, kGroupLimitsIndexes},
};

// Tables that only a database of an earlier release holds; no installation step creates them.
constexpr ColumnDef kDebugColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"DATA", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"LOG_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// A single key on ID; searching by LOG_DATE reads the whole table.
constexpr IndexDef kDebugIndexes[] = {
    {L"DEBUGINDEX", L"ID", true, true},
};
// Differs from ServerDomains in its second column: SETTINGS_ID stands where that table has GUID. A
// row here belongs to a settings row, so its ID and owner have no direct counterpart there.
constexpr ColumnDef kDomainsColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"SETTINGS_ID", ColumnKind::Integer, true, false, DefaultKind::None, 0},
    {L"HOST_IP_MASK", ColumnKind::Text, true, false, DefaultKind::None, 0},
    {L"RESTRICTION_TYPE", ColumnKind::Integer, true, false, DefaultKind::Number, 0},
};
// SETTINGSIDINDEX is also the name of an index of Accounts, which is allowed as the tables differ.
// It is not unique, so several masks can belong to one settings row.
constexpr IndexDef kDomainsIndexes[] = {
    {L"DOMAINSINDEX", L"ID", true, true},
    {L"SETTINGSIDINDEX", L"SETTINGS_ID", false, false},
};
// The BanList layout without ACCOUNT_ID, so these bans name an address and no account. BANNED_IP
// is nullable even though it is the one column that says who is banned.
constexpr ColumnDef kServerBanListColumns[] = {
    {L"ID", ColumnKind::Integer, true, true, DefaultKind::None, 0},
    {L"BANNED_IP", ColumnKind::Text, false, false, DefaultKind::None, 0},
    {L"BAN_TYPE", ColumnKind::Integer, false, false, DefaultKind::Number, 0},
    {L"BAN_DATE", ColumnKind::Date, false, false, DefaultKind::None, 0},
};
// BANNED_IP is not indexed or unique; one address can be listed repeatedly with different dates.
constexpr IndexDef kServerBanListIndexes[] = {
    {L"SERVERBANLISTINDEX", L"ID", true, true},
};
// Kept apart from kTables so that InstalledTables does not return them, while FindTableDef still
// finds them by name. Moving an entry up into kTables would make it part of what an installation
// creates.
constexpr TableDef kLegacyTables[] = {
    {L"Debug", L"CADOManager::CreateRawDebugTable", kDebugColumns, kDebugIndexes},
    {L"Domains", L"CADOManager::CreateDomainsTable", kDomainsColumns, kDomainsIndexes},
    {L"ServerBanList", L"CADOManager::CreateServerBanListTable", kServerBanListColumns, kServerBanListIndexes},
};

// The columns of later releases, checked table by table in this order; a missing one is
// appended to the table.
constexpr AddedColumn kBanListAdditions[] = {
    {L"BAN_DATE", ColumnKind::Date, 0},
};
// The last number is the default, which existing rows also receive when the column is added: an
// older row gets MIN_DATAPORT 1024 and MAX_DATAPORT 65535, with USE_DATAPORT_RANGE 0 keeping the
// range out of use. The two newer case switches differ, 0 for the user name and 1 for the
// password. Adding them fills these values in, so they cannot be told from a setting made on
// purpose; the m_bCase flags of CADOManager record that case.
constexpr AddedColumn kServerSettingsAdditions[] = {
    {L"SERVERNAME", ColumnKind::Text, 0},
    {L"USE_BANDWIDTH_CAP", ColumnKind::Boolean, 0},
    {L"BANDWIDTH_CAP", ColumnKind::Integer, 1},
    {L"PRIORITY_CLASS", ColumnKind::Integer, 32},
    {L"USE_DATAPORT_RANGE", ColumnKind::Boolean, 0},
    {L"MIN_DATAPORT", ColumnKind::Integer, 1024},
    {L"MAX_DATAPORT", ColumnKind::Integer, 65535},
    {L"USE_CASE_SENSITIVE", ColumnKind::Boolean, 0},
    {L"ENABLE_SCRIPTING_ENGINE", ColumnKind::Boolean, 0},
    {L"ENABLE_DBASE_CACHING", ColumnKind::Boolean, 1},
    {L"USE_PASSIVE_IP", ColumnKind::Boolean, 0},
    {L"PASSIVE_IP", ColumnKind::Text, 0},
    {L"ADMIN_INTERFACE", ColumnKind::Text, 0},
    {L"ACTIVE_INTERFACES", ColumnKind::Text, 0},
    {L"CERTIFICATE_ID", ColumnKind::Text, 0},
    {L"SECURITY_MODE", ColumnKind::Integer, 0},
    {L"AUTH_TYPE", ColumnKind::Integer, 0},
    {L"DEFAULT_FOLDER_FLAGS", ColumnKind::Integer, 549},
    {L"USE_UPLOAD_CAP", ColumnKind::Boolean, 0},
    {L"UPLOAD_CAP", ColumnKind::Integer, 1},
    {L"BAN_HAMMERING_IPS", ColumnKind::Boolean, 0},
    {L"MIN_CONNECT_INTERVAL", ColumnKind::Integer, 15},
    {L"BAN_INTERVAL", ColumnKind::Integer, 60},
    {L"DATA_CONNECTION", ColumnKind::Integer, 0},
    {L"ENABLE_RESTRICTED", ColumnKind::Boolean, 0},
    {L"RESTRICT_NON_LISTED", ColumnKind::Boolean, 0},
    {L"SITE_OFFLINE_MESSAGE", ColumnKind::Text, 0},
    {L"USE_LOCALTIME_FILELISTING", ColumnKind::Boolean, 1},
    {L"LOG_CLIENT_ACTIVITY", ColumnKind::Boolean, 1},
    {L"CONNECTION_MESSAGE", ColumnKind::Text, 0},
    {L"USE_RFCDEFAULT_PORT", ColumnKind::Boolean, 1},
    {L"DATAIP_BIND_CONTROLIP", ColumnKind::Boolean, 1},
    {L"REPORT_REALTIME_STATS", ColumnKind::Boolean, 1},
    {L"DETECT_PRIVATEIP", ColumnKind::Boolean, 1},
    {L"MAX_LOGIN_ATTEMPTS", ColumnKind::Integer, 1},
    {L"CERTIFICATE_VERIFICATION", ColumnKind::Integer, 0},
    {L"ISSUER_CERT", ColumnKind::Text, 0},
    {L"SERVER_CERT", ColumnKind::Text, 0},
    {L"DEFAULT_FOLDER", ColumnKind::Text, 0},
    {L"PASSWORD_FORMAT", ColumnKind::Integer, 0},
    {L"USE_DYNAMIC_BANDWIDTH", ColumnKind::Boolean, 0},
    {L"USE_SERVERLOGIN_RESTRICTIONS", ColumnKind::Boolean, 0},
    {L"SERVERLOGIN_RESTRICTIONS", ColumnKind::Text, 0},
    {L"AUTO_OFFLINE_ACTION", ColumnKind::Integer, 1},
    {L"REMEMBER_SERVER_STATE", ColumnKind::Boolean, 0},
    {L"SITE_SERVER_STATE", ColumnKind::Boolean, 0},
    {L"ENABLE_IP_EXCLUSIONS", ColumnKind::Boolean, 0},
    {L"DETECT_IPADDRESS_CHANGE", ColumnKind::Boolean, 1},
    {L"MAX_LOGIN_FAILURES", ColumnKind::Integer, 3},
    {L"BAN_LOGIN_FAILURES", ColumnKind::Boolean, 0},
    {L"STATUS_UPDATE_RESOLUTION", ColumnKind::Integer, 0},
    {L"TRANSFER_UPDATE_RESOLUTION", ColumnKind::Integer, 2},
    {L"SHOW_FILE_OWNERSHIP", ColumnKind::Boolean, 0},
    {L"DELETE_TO_RECYCLEBIN", ColumnKind::Boolean, 0},
    {L"SEND_BUFFERS", ColumnKind::Integer, 1},
    {L"SEND_BUFFER_SIZE", ColumnKind::Integer, 8192},
    {L"SEND_TRANSFER_SIZE", ColumnKind::Integer, 0},
    {L"RECV_BUFFER_SIZE", ColumnKind::Integer, 8192},
    {L"RECV_TRANSFER_SIZE", ColumnKind::Integer, 0},
    {L"USE_GLOBALSCRIPTING_THREAD", ColumnKind::Boolean, 0},
    {L"SCRIPT_TIMEOUT", ColumnKind::Integer, 60},
    {L"DATA_CONNECTION_TIMEOUT", ColumnKind::Integer, 15},
    {L"DATA_TRANSFER_TIMEOUT", ColumnKind::Integer, 600},
    {L"USE_CASE_SENSITIVE_USERNAME", ColumnKind::Boolean, 0},
    {L"USE_CASE_SENSITIVE_PASSWORD", ColumnKind::Boolean, 1},
    {L"SERVER_IDENTIFIER", ColumnKind::Text, 0},
    {L"VALIDATE_HOME_FOLDER", ColumnKind::Boolean, 0},
    {L"MODE_Z_SUPPORT", ColumnKind::Boolean, 1},
    {L"MODE_Z_CONFIG", ColumnKind::Integer, 0},
    {L"CACHE_CLIENT_DATA", ColumnKind::Boolean, 1},
    {L"DNS_CACHE_TIME", ColumnKind::Integer, 3600},
    {L"BUFFER_LEVEL_MULTIPLIER", ColumnKind::Integer, 1},
    {L"TCP_NO_DELAY", ColumnKind::Integer, 0},
    {L"ENABLE_DATA_TRANSFER_TIMEOUT", ColumnKind::Boolean, 0},
    {L"MINIMUM_CIPHER_STRENGTH", ColumnKind::Integer, 0},
    {L"MAXIMUM_CIPHER_STRENGTH", ColumnKind::Integer, 0},
    {L"LOG_SERVER_UPTIME", ColumnKind::Boolean, 1},
    {L"AUTO_CREATE_FOLDERS", ColumnKind::Boolean, 1},
    {L"TRACK_CLIENT_LOGIN", ColumnKind::Boolean, 1},
    {L"VERSION", ColumnKind::Double, 0},
};
// Used by four entries of kAdditions: ServerIPExclusions, ServerDynamicBandwidth, ServerDomains
// and ServerInterfaces. A column added to this list therefore appears in each of these tables, and
// one meant for a single table needs a list of its own.
constexpr AddedColumn kServerIPExclusionsAdditions[] = {
    {L"SERVER_IDENTIFIER", ColumnKind::Text, 0},
};
// Shared by Folders and GroupFolders, which keeps the two layouts equal. New databases get these
// columns this way too, because neither creation list holds them. The password mode and length
// start at 0 for rows that already have a NETWORK_PASSWORD.
constexpr AddedColumn kFoldersAdditions[] = {
    {L"USE_CONNECTNETWORK_DRIVE", ColumnKind::Boolean, 0},
    {L"NETWORK_PASSWORD_MODE", ColumnKind::Boolean, 0},
    {L"NETWORK_PASSWORD_LENGTH", ColumnKind::Integer, 0},
};
// The pairs read from left to right, then down. The ENABLE_SITECMD switches all default to 0, so
// an upgrade gives no existing settings row a new command. Both caps default to 1 while
// USE_BANDWIDTH_CAP is 0, so old rows are not throttled by the added numbers.
// USE_BANDWIDTH_PER_USER is already in kSettingsColumns and matters here only for a table that
// lacks it.
constexpr AddedColumn kSettingsAdditions[] = {
    {L"USE_BANDWIDTH_CAP", ColumnKind::Boolean, 0},       {L"DOWNLOAD_BANDWIDTH_CAP", ColumnKind::Integer, 1},
    {L"UPLOAD_BANDWIDTH_CAP", ColumnKind::Integer, 1},    {L"USE_BANDWIDTH_PER_USER", ColumnKind::Boolean, 0},
    {L"ENABLE_RESTRICTED", ColumnKind::Boolean, 0},       {L"RESTRICT_NON_LISTED", ColumnKind::Boolean, 0},
    {L"MAX_LOGIN_ATTEMPTS", ColumnKind::Integer, 1},      {L"USE_LOGIN_RESTRICTIONS", ColumnKind::Boolean, 0},
    {L"LOGIN_RESTRICTIONS", ColumnKind::Text, 0},         {L"FORCE_SSL_LOGIN", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_ADDUSER", ColumnKind::Boolean, 0},  {L"ENABLE_SITECMD_DELUSER", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_CHPASS", ColumnKind::Boolean, 0},   {L"ENABLE_SITECMD_CHDISABLE", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_CHENABLE", ColumnKind::Boolean, 0}, {L"ENABLE_SITECMD_CHUNFO", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_CLOSE", ColumnKind::Boolean, 0},    {L"ENABLE_SITECMD_OPEN", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_TIME", ColumnKind::Boolean, 0},     {L"ENABLE_SITECMD_WHO", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_UTOP", ColumnKind::Boolean, 0},     {L"ENABLE_SITECMD_DTOP", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_WKUP", ColumnKind::Boolean, 0},     {L"ENABLE_SITECMD_WKDN", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_MNUP", ColumnKind::Boolean, 0},     {L"ENABLE_SITECMD_MNDN", ColumnKind::Boolean, 0},
    {L"ENABLE_SITECMD_KICK", ColumnKind::Boolean, 0},
};
// ENABLE_IP_RULES and ENABLE_LOGIN_RULES default to 1, but the matching BLOCK_UNLISTED columns
// default to 0. An upgraded account without rules thus has rule checking on, with its unlisted
// addresses and login names not marked for blocking. Changing a BLOCK_UNLISTED default to 1 would
// turn that round for existing accounts. Queries 2038 and 2039 need PROFILE_NAME, which comes
// solely from this list.
constexpr AddedColumn kAccountsAdditions[] = {
    {L"USE_EXPIRE_DATE", ColumnKind::Boolean, 0},
    {L"EXPIRE_DATE", ColumnKind::Date, 0},
    {L"OS_AUTHENTICATION", ColumnKind::Boolean, 0},
    {L"FOLDER_PROPERTIES", ColumnKind::Integer, 0},
    {L"EMAIL", ColumnKind::Text, 0},
    {L"COMMENTS", ColumnKind::Text, 0},
    {L"SCRIPT_PROPERTIES", ColumnKind::Integer, 0},
    {L"DISABLED_REASON", ColumnKind::Text, 0},
    {L"IMPERSONATE_CLIENT", ColumnKind::Boolean, 0},
    {L"AUTHENTICATION_SERVER", ColumnKind::Text, 0},
    {L"HOME_FOLDER_TYPE", ColumnKind::Integer, 0},
    {L"ACCOUNT_TYPE", ColumnKind::Integer, 0},
    {L"USER_INFO_SERVER", ColumnKind::Text, 0},
    {L"PROFILE_NAME", ColumnKind::Text, 0},
    {L"CREATION_DATE", ColumnKind::Text, 0},
    {L"PASSWORD_FORMAT", ColumnKind::Integer, 0},
    {L"LOG_FILE_TRANSFERS", ColumnKind::Boolean, 0},
    {L"RATIO_PROPERTIES", ColumnKind::Integer, 0},
    {L"QUOTA_PROPERTIES", ColumnKind::Integer, 0},
    {L"IPRULES_PROPERTIES", ColumnKind::Integer, 1},
    {L"ENABLE_IP_RULES", ColumnKind::Boolean, 1},
    {L"BLOCK_UNLISTED_IPMASKS", ColumnKind::Boolean, 0},
    {L"ENABLE_LOGIN_RULES", ColumnKind::Boolean, 1},
    {L"BLOCK_UNLISTED_LOGINNAMES", ColumnKind::Boolean, 0},
    {L"LIMITS_PROPERTIES", ColumnKind::Integer, 1},
};
// HOME_FOLDER_ID is 0 for groups that existed before, as no folder is known for them;
// auto-increment keys normally start at 1, so 0 points at no row. AUTO_CREATE_ACCOUNT_FOLDERS and
// SEPARATE_SHARED_FOLDER start at 1, and DISABLE_GROUP at 0 leaves existing groups active.
constexpr AddedColumn kGroupsAdditions[] = {
    {L"HOME_FOLDER_ID", ColumnKind::Integer, 0},         {L"ADDNEW_SCRIPTFILE", ColumnKind::Text, 0},
    {L"SHARED_FOLDER_NAME", ColumnKind::Text, 0},        {L"DISABLE_GROUP", ColumnKind::Boolean, 0},
    {L"DISABLED_REASON", ColumnKind::Text, 0},           {L"AUTO_CREATE_ACCOUNT_FOLDERS", ColumnKind::Boolean, 1},
    {L"SEPARATE_SHARED_FOLDER", ColumnKind::Boolean, 1}, {L"MAX_USERS_TYPE", ColumnKind::Integer, 0},
    {L"ENABLE_IP_RULES", ColumnKind::Boolean, 1},        {L"BLOCK_UNLISTED_IPMASKS", ColumnKind::Boolean, 0},
};
// LAST_LOGIN_DATE is in the creation list as well, and Text in both, so old and new databases
// agree on its type. Changing the type in one place only would make them differ.
constexpr AddedColumn kOSUsersAdditions[] = {
    {L"LAST_LOGIN_DATE", ColumnKind::Text, 0},
};
// The column exists through this list alone, and the quota copies of queries 2020 and 2021 name
// it. They fail on a Quotas table that has not been through the additions, so the additions have
// to precede a quota copy.
constexpr AddedColumn kQuotasAdditions[] = {
    {L"SHOW_QUOTA_UPDATES", ColumnKind::Boolean, 1},
};
// Serves both UserLogs and TransferLogs, which gives the two logs a common SESSION_ID by which a
// transfer can be matched to its login. Rows written before the addition have no session to match.
constexpr AddedColumn kUserLogsAdditions[] = {
    {L"SESSION_ID", ColumnKind::Text, 0},
};
// A table without an entry here gets all its columns at creation. SERVERDOMAINS is spelled in
// capitals, unlike the name in kTables, so compare these names without regard to case, as SameName
// does. To give a released table a new column, add it here: a change to the creation list alone
// does not reach databases where the table already exists.
constexpr AddedColumns kAdditions[] = {
    {L"BanList", kBanListAdditions},
    {L"ServerSettings", kServerSettingsAdditions},
    {L"ServerIPExclusions", kServerIPExclusionsAdditions},
    {L"ServerDynamicBandwidth", kServerIPExclusionsAdditions},
    {L"SERVERDOMAINS", kServerIPExclusionsAdditions},
    {L"ServerInterfaces", kServerIPExclusionsAdditions},
    {L"Folders", kFoldersAdditions},
    {L"GroupFolders", kFoldersAdditions},
    {L"Settings", kSettingsAdditions},
    {L"Accounts", kAccountsAdditions},
    {L"Groups", kGroupsAdditions},
    {L"OSUsers", kOSUsersAdditions},
    {L"Quotas", kQuotasAdditions},
    {L"UserLogs", kUserLogsAdditions},
    {L"TransferLogs", kUserLogsAdditions},
};

// Pairs a query number with its statement. The date and copy queries exist twice under different
// numbers, for Jet with a named PARAMETERS clause and for SQL Server with question marks: 2003
// matches 2034, 2004 matches 2032, 2005 matches 2030, 2007 matches 2029, 2008 matches 2031, 2009
// matches 2033, 2020 matches 2021 and 2022 matches 2023.
struct StoredQuery {
  // Unique within one array. The same number in kSqlServerStoredQueries is a deliberate override
  // of the general text and not a duplicate.
  std::uint32_t id;
  // The number of parameters depends on the form. Jet's 2007 names CheckDate once and uses it
  // three times, while its SQL Server twin 2029 has three question marks, so the same date has to
  // be bound three times. DatePart differs as well: Jet takes a quoted interval such as "m", T-SQL
  // a bare word such as mm.
  const wchar_t* text;
};

// The query table; the numbers not listed are loaded by nothing.
constexpr StoredQuery kStoredQueries[] = {
    {2003,
     L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"m\",LOGIN) AS [Month], Sum(USERLOGS.KB_DOWNLOADED) AS "
     L"kdsum, Sum(USERLOGS.KB_UPLOADED) AS kusum\nFROM USERLOGS\nWHERE "
     L"DatePart(\"yyyy\",[LOGIN])=DatePart(\"yyyy\",[CheckDate])\nGROUP BY DatePart(\"m\",LOGIN);"},
    {2004,
     L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"d\",LOGIN) AS [Day], Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, "
     L"Sum(USERLOGS.KB_UPLOADED) AS kusum\nFROM USERLOGS\nWHERE "
     L"DatePart(\"m\",USERLOGS.LOGIN)=DatePart(\"m\",[CheckDate])\nAnd "
     L"DatePart(\"yyyy\",USERLOGS.LOGIN)=DatePart(\"yyyy\",[CheckDate])\nGROUP BY DatePart(\"d\",LOGIN);"},
    {2005,
     L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"h\",LOGIN) AS [Hour], Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, "
     L"Sum(USERLOGS.KB_UPLOADED) AS kusum\nFROM USERLOGS\nWHERE "
     L"DatePart(\"d\",USERLOGS.LOGIN)=DatePart(\"d\",[CheckDate])\nAnd "
     L"DatePart(\"m\",USERLOGS.LOGIN)=DatePart(\"m\",[CheckDate])\nAnd "
     L"DatePart(\"yyyy\",USERLOGS.LOGIN)=DatePart(\"yyyy\",[CheckDate])\nGROUP BY DatePart(\"h\",LOGIN);"},
    {2006, L"SELECT Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, Sum(USERLOGS.KB_UPLOADED) AS kusum FROM USERLOGS;"},
    {2007,
     L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"h\",USERLOGS.LOGIN) AS [Hour], Count(USERLOGS.LOGIN) AS "
     L"logincount\nFROM USERLOGS\nWHERE DatePart(\"d\",USERLOGS.LOGIN)=DatePart(\"d\",[CheckDate])\nAND "
     L"DatePart(\"m\",USERLOGS.LOGIN)=DatePart(\"m\",[CheckDate])\nAND "
     L"DatePart(\"yyyy\",USERLOGS.LOGIN)=DatePart(\"yyyy\",[CheckDate])\nGROUP BY DatePart(\"h\",USERLOGS.LOGIN);"},
    {2008,
     L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"d\",LOGIN) AS [Day], Count(USERLOGS.LOGIN) AS "
     L"logincount\nFROM USERLOGS\nWHERE DatePart(\"m\",USERLOGS.LOGIN)=DatePart(\"m\",[CheckDate])\nAnd "
     L"DatePart(\"yyyy\",USERLOGS.LOGIN)=DatePart(\"yyyy\",[CheckDate])\nGROUP BY DatePart(\"d\",LOGIN);"},
    {2009,
     L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"m\",LOGIN) AS [Month], Count(USERLOGS.LOGIN) AS "
     L"logincount\nFROM USERLOGS\nWHERE DatePart(\"yyyy\",[LOGIN])=DatePart(\"yyyy\",[CheckDate])\nGROUP BY "
     L"DatePart(\"m\",LOGIN);"},
    {2020,
     L"PARAMETERS [old_quota_id] Long;\nINSERT INTO Quotas ( ENABLE_QUOTA, QUOTA_TYPE, CURRENT_QUOTA, MAX_QUOTA, "
     L"SHOW_QUOTA_UPDATES )\nSELECT Quotas.ENABLE_QUOTA, Quotas.QUOTA_TYPE, Quotas.CURRENT_QUOTA, "
     L"Quotas.MAX_QUOTA,Quotas.SHOW_QUOTA_UPDATES\nFROM Quotas\nWHERE (((Quotas.ID)=[old_quota_id]));"},
    {2021,
     L"INSERT INTO Quotas (ENABLE_QUOTA,QUOTA_TYPE,CURRENT_QUOTA,MAX_QUOTA,SHOW_QUOTA_UPDATES)\nSELECT "
     L"Quotas.ENABLE_QUOTA,Quotas.QUOTA_TYPE,Quotas.CURRENT_QUOTA,Quotas.MAX_QUOTA,Quotas.SHOW_QUOTA_UPDATES\nFROM "
     L"Quotas\nWHERE Quotas.ID=?;"},
    {2022,
     L"PARAMETERS [old_ratio_id] Long;\nINSERT INTO Ratios ( ENABLE_RATIO, RATIO_CREDIT, RATIO_TYPE, DOWNLOAD_RATIO, "
     L"UPLOAD_RATIO, RATIO_CREDIT_TYPE )\nSELECT Ratios.ENABLE_RATIO, Ratios.RATIO_CREDIT, Ratios.RATIO_TYPE, "
     L"Ratios.DOWNLOAD_RATIO, Ratios.UPLOAD_RATIO, Ratios.RATIO_CREDIT_TYPE\nFROM Ratios\nWHERE "
     L"(((Ratios.ID)=[old_ratio_id]));"},
    {2023,
     L"INSERT INTO "
     L"Ratios\n(\nENABLE_RATIO,RATIO_CREDIT,RATIO_TYPE,DOWNLOAD_RATIO,UPLOAD_RATIO,RATIO_CREDIT_TYPE)\nSELECT "
     L"Ratios.ENABLE_RATIO,Ratios.RATIO_CREDIT,Ratios.RATIO_TYPE,Ratios.DOWNLOAD_RATIO,Ratios.UPLOAD_RATIO,Ratios."
     L"RATIO_CREDIT_TYPE\nFROM Ratios\nWHERE Ratios.ID=?;"},
    {2029,
     L"SELECT DatePart(hh,USERLOGS.LOGIN) AS [Hour], Count(USERLOGS.LOGIN) AS logincount\nFROM USERLOGS\nWHERE "
     L"DatePart(dd,USERLOGS.LOGIN)=DatePart(dd,?)\nAND DatePart(mm,USERLOGS.LOGIN)=DatePart(mm,?)\nAND "
     L"DatePart(yyyy,USERLOGS.LOGIN)=DatePart(yyyy,?)\nGROUP BY DatePart(hh,USERLOGS.LOGIN);"},
    {2030,
     L"SELECT DatePart(hh,LOGIN) AS [Hour], Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, Sum(USERLOGS.KB_UPLOADED) AS "
     L"kusum\nFROM USERLOGS\nWHERE DatePart(dd,USERLOGS.LOGIN)=DatePart(dd,?)\nAND "
     L"DatePart(mm,USERLOGS.LOGIN)=DatePart(mm,?)\nAND DatePart(yyyy,USERLOGS.LOGIN)=DatePart(yyyy,?)\nGROUP BY "
     L"DatePart(hh,LOGIN);"},
    {2031,
     L"SELECT DatePart(dd,LOGIN) AS [Day], Count(USERLOGS.LOGIN) AS logincount\nFROM USERLOGS\nWHERE "
     L"DatePart(mm,USERLOGS.LOGIN)=DatePart(mm,?)\nAND DatePart(yyyy,USERLOGS.LOGIN)=DatePart(yyyy,?)\nGROUP BY "
     L"DatePart(dd,LOGIN);"},
    {2032,
     L"SELECT DatePart(dd,LOGIN) AS [Day], Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, Sum(USERLOGS.KB_UPLOADED) AS "
     L"kusum\nFROM USERLOGS\nWHERE DatePart(mm,USERLOGS.LOGIN)=DatePart(mm,?)\nAND "
     L"DatePart(yyyy,USERLOGS.LOGIN)=DatePart(yyyy,?)\nGROUP BY DatePart(dd,LOGIN);"},
    {2033,
     L"SELECT DatePart(mm,LOGIN) AS [Month], Count(USERLOGS.LOGIN) AS logincount\nFROM USERLOGS\nWHERE "
     L"DatePart(yyyy,[LOGIN])=DatePart(yyyy,?)\nGROUP BY DatePart(mm,LOGIN);"},
    {2034,
     L"SELECT DatePart(mm,LOGIN) AS [Month], Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, Sum(USERLOGS.KB_UPLOADED) AS "
     L"kusum\nFROM USERLOGS\nWHERE DatePart(yyyy,[LOGIN])=DatePart(yyyy,?)\nGROUP BY DatePart(mm,LOGIN);"},
    {2036,
     L"SELECT A.FILENAME, Count(*) AS transfer_count FROM TRANSFERLOGS AS A WHERE DIRECTION=0 AND SUCCEEDED=TRUE GROUP "
     L"BY A.FILENAME ORDER BY Count(*) DESC"},
    {2037,
     L"SELECT A.FILENAME, Count(*) AS transfer_count FROM TRANSFERLOGS AS A WHERE DIRECTION=1 AND SUCCEEDED=TRUE GROUP "
     L"BY A.FILENAME ORDER BY Count(*) DESC"},
    {2038,
     L"SELECT A.PROFILE_NAME, Sum(B.KB_UPLOADED) AS kusum, Sum(B.FILES_UPLOADED) AS fusum FROM ACCOUNTS AS A, USERLOGS "
     L"AS B WHERE (((A.ID)=[B].[ACCOUNT_ID])) GROUP BY A.PROFILE_NAME ORDER BY Sum(B.KB_UPLOADED) DESC"},
    {2039,
     L"SELECT A.PROFILE_NAME, Sum(B.KB_DOWNLOADED) AS kdsum, Sum(B.FILES_DOWNLOADED) AS fdsum FROM ACCOUNTS AS A, "
     L"USERLOGS AS B WHERE (((A.ID)=[B].[ACCOUNT_ID])) GROUP BY A.PROFILE_NAME ORDER BY Sum(B.KB_DOWNLOADED) DESC"},
};

// T-SQL has no TRUE: the top lists of successful transfers compare with 1 there.
constexpr StoredQuery kSqlServerStoredQueries[] = {
    {2036,
     L"SELECT A.FILENAME, Count(*) AS transfer_count FROM TRANSFERLOGS AS A WHERE DIRECTION=0 AND SUCCEEDED=1 GROUP BY "
     L"A.FILENAME ORDER BY Count(*) DESC"},
    {2037,
     L"SELECT A.FILENAME, Count(*) AS transfer_count FROM TRANSFERLOGS AS A WHERE DIRECTION=1 AND SUCCEEDED=1 GROUP BY "
     L"A.FILENAME ORDER BY Count(*) DESC"},
};

// Compares two names without regard to case, since table names are spelled differently from place
// to place. Both pointers have to be non-null. Folding uses towupper and so follows the C locale,
// which suffices for the plain Latin names of these lists.
bool SameName(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    // Stops at the first difference: "Groups" against "GroupIPRules" fails at the sixth character,
    // S against I.
    if (std::towupper(*a) != std::towupper(*b)) return false;
  }
  // At least one name has ended here, so the two characters are equal only if both have. "Groups"
  // against "GroupsX" compares the terminator with X and gives false; two empty names are equal.
  return *a == *b;
}

}  // namespace

// The span views kTables in its declared order and copies nothing. Legacy tables are not part of
// it.
std::span<const TableDef> InstalledTables() { return kTables; }

// Finds a definition by name in either list, so a caller can create a legacy table by the same
// route as a current one. The result points into constant data and must not be freed.
const TableDef* FindTableDef(const wchar_t* name) {
  // The installed tables come first, so a name present in both lists would give the current
  // definition. At present no name is shared.
  for (const auto& t : kTables) {
    if (SameName(t.name, name)) return &t;
  }
  for (const auto& t : kLegacyTables) {
    if (SameName(t.name, name)) return &t;
  }
  // An unknown name is no error here; the caller has to test for null before using the definition.
  return nullptr;
}

// The lists come in the order of kAdditions, with shared column lists appearing once for each
// table that uses them. The caller decides for each column whether it is missing.
std::span<const AddedColumns> AddedColumnList() { return kAdditions; }

// Maps a column kind to the ADO type for the provider. The result is a plain integer, so a caller
// that needs DataTypeEnum has to convert it.
std::int32_t AdoType(ColumnKind kind, bool sqlServer) {
  switch (kind) {
    case ColumnKind::Integer: return platform::db::adInteger;
    case ColumnKind::Double: return platform::db::adDouble;
    case ColumnKind::Boolean: return platform::db::adBoolean;
    case ColumnKind::Text: return platform::db::adVarWChar;
    // Date is the one kind that depends on the provider: Jet stores its own adDate, while the SQL
    // Server provider works with adDBTimeStamp. Passing the wrong flag gives a type the other
    // provider may refuse for a column.
    case ColumnKind::Date: return sqlServer ? platform::db::adDBTimeStamp : platform::db::adDate;
  }
  // Reached only by a value outside the listed kinds. There is no default label, so a compiler can
  // warn when a new kind lacks its case.
  return platform::db::adEmpty;
}

// 255 characters is the most a Jet Text field holds, and the same width is used for SQL Server.
// For the other kinds the type fixes the storage, so 0 stands for no size given.
std::int32_t DefinedSize(ColumnKind kind) { return kind == ColumnKind::Text ? 255 : 0; }

// Looks up a statement by number, with SQL Server overrides ahead of the general table. 2036 gives
// SUCCEEDED=1 for SQL Server and SUCCEEDED=TRUE for Jet, while 2006 gives one text for both. The
// flag does not switch between paired numbers: asking for 2003 with sqlServer true still returns
// the Jet text, so the caller has to ask for 2034 itself.
const wchar_t* StoredQueryText(std::uint32_t id, bool sqlServer) {
  // Has to run before the general search, which also contains 2036 and 2037 and would return their
  // Jet form first.
  if (sqlServer) {
    for (const auto& q : kSqlServerStoredQueries) {
      if (q.id == id) return q.text;
    }
  }
  // A number without an override falls through to here for SQL Server too, so most statements need
  // no second entry.
  for (const auto& q : kStoredQueries) {
    if (q.id == id) return q.text;
  }
  // Numbers in the gaps, such as 2010 or 2035, end here. Test for null before building a command
  // or a string from the result.
  return nullptr;
}

}  // namespace keelson::schema
