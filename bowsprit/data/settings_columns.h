/*
 * Lists the shared SETTINGS columns as macros that apply a macro X to each pair of column name and
 * stem. settings_owner.cpp passes in a defining macro for each list, so one entry here yields the
 * accessors of one column. The list an entry stands in decides its value type: text, long or bool.
 */
#pragma once
// The columns of a SETTINGS row that the account and group records both edit: column,
// getter/setter stem. A group's members share its row.

#define BOWSPRIT_SETTINGS_TEXT_COLUMNS(X) \
  X(L"LOGIN_FILE", LoginFile)             \
  X(L"LISTEN_ADDRESS", ListenAddress)
// With BOWSPRIT_SETTINGS_LONG as X, the first entry becomes
// BOWSPRIT_DEFINE_LONG_COLUMN(CSettingsOwner, m_settings, L"IDLE_TIMEOUT", IdleTimeout). Each line
// but the last needs its backslash, or the list ends early.
#define BOWSPRIT_SETTINGS_LONG_COLUMNS(X)            \
  X(L"IDLE_TIMEOUT", IdleTimeout)                    \
  X(L"MAX_LOGINS", MaxLogins)                        \
  X(L"DOWNLOAD_BANDWIDTH_CAP", DownloadBandwidthCap) \
  X(L"UPLOAD_BANDWIDTH_CAP", UploadBandwidthCap)     \
  X(L"MAX_MULTI_LOGIN", MaxMultiLogin)               \
  X(L"LISTEN_PORT", ListenPort)                      \
  X(L"BAN_TYPE", BanType)                            \
  X(L"BAN_INTERVAL", BanInterval)                    \
  X(L"IDLE_TYPE", IdleType)                          \
  X(L"RETRY_INTERVAL", RetryInterval)                \
  X(L"MAX_LOGIN_ATTEMPTS", MaxLoginAttempts)
// The stem is written out because it does not follow from the column by rule:
// ENABLE_SITECMD_CHUNFO goes with EnableSiteCmdChUnfo. A stem becomes part of member names, so it
// must be unique across the three lists.
#define BOWSPRIT_SETTINGS_BOOL_COLUMNS(X)                \
  X(L"USE_BANDWIDTH_CAP", UseBandwidthCap)               \
  X(L"ENABLE_MULTI_LOGIN", EnableMultiLogin)             \
  X(L"USE_BANDWIDTH_PER_USER", UseBandwidthPerUser)      \
  X(L"HIDE_HIDDEN_FILES", HideHiddenFiles)               \
  X(L"ENABLE_ALLOW_IDLING", EnableAllowIdling)           \
  X(L"ENABLE_BLOCK_FXP", EnableBlockFXP)                 \
  X(L"ENABLE_BYPASS_SERVER_MAX", EnableBypassServerMax)  \
  X(L"ENABLE_RETRY_BAN", EnableRetryBan)                 \
  X(L"ENABLE_OWNER_CREATE", EnableOwnerCreate)           \
  X(L"ENABLE_GLOBAL_PERM_BAN", EnableGlobalPermBan)      \
  X(L"ENABLE_LOGIN_MESSAGE", EnableLoginMessage)         \
  X(L"ENABLE_SITECMD_ADDUSER", EnableSiteCmdAddUser)     \
  X(L"ENABLE_SITECMD_DELUSER", EnableSiteCmdDelUser)     \
  X(L"ENABLE_SITECMD_CHPASS", EnableSiteCmdChPass)       \
  X(L"ENABLE_SITECMD_CHUNFO", EnableSiteCmdChUnfo)       \
  X(L"ENABLE_SITECMD_CLOSE", EnableSiteCmdClose)         \
  X(L"ENABLE_SITECMD_OPEN", EnableSiteCmdOpen)           \
  X(L"ENABLE_SITECMD_TIME", EnableSiteCmdTime)           \
  X(L"ENABLE_SITECMD_WHO", EnableSiteCmdWho)             \
  X(L"ENABLE_SITECMD_UTOP", EnableSiteCmdUTop)           \
  X(L"ENABLE_SITECMD_DTOP", EnableSiteCmdDTop)           \
  X(L"ENABLE_SITECMD_KICK", EnableSiteCmdKick)           \
  X(L"ENABLE_SITECMD_CHENABLE", EnableSiteCmdChEnable)   \
  X(L"ENABLE_SITECMD_CHDISABLE", EnableSiteCmdChDisable) \
  X(L"USE_LOGIN_RESTRICTIONS", UseLoginRestrictions)     \
  X(L"ENABLE_CUSTOM_LISTEN", EnableCustomListen)
