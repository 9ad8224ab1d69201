#pragma once
// The settings of one live session that an administrator may see and change while watching it,
// as the SESSION_DATA document exchanged with the administration client:
//
//   <SESSION_DATA>
//     <IDLE_SETTING VALUE TYPE/> <BLOCK_FXP VALUE/> <OWNER_CREATE VALUE/> <IDLE_TIMEOUT VALUE/>
//     <HIDE_HIDDEN VALUE/> <BANDWIDTH ENABLE PERUSER DOWNLOADCAP UPLOADCAP/>
//     <QUOTA ENABLE MAXIMUM TYPE SHOWUPDATES/>
//     <RATIO ENABLE UPLOAD_RATIO DOWNLOAD_RATIO CREDITS TYPE/> <SITECMD ADMIN_FLAGS SERVER_FLAGS/>
//   </SESSION_DATA>
//
// Every value is a decimal integer. The two booleans are written 0 or 1 and read as "non-zero is
// on"; a ratio of 0 is taken as 1 in both directions. The changes live in the session only.
#include <cstdint>
#include <string>

namespace halyard {

// The session fields the document carries, named after their account-data fields.
struct CSessionSettings {
  int32_t enableAllowIdling = 1;     // ENABLE_ALLOW_IDLING
  int32_t idleType = 0;              // IDLE_TYPE
  int32_t enableBlockFxp = 1;        // ENABLE_BLOCK_FXP
  int32_t enableOwnerCreate = 0;     // ENABLE_OWNER_CREATE
  int32_t idleTimeout = 300;         // IDLE_TIMEOUT (seconds)
  bool hideHiddenFiles = false;      // HIDE_HIDDEN_FILES
  int32_t useBandwidthCap = 0;       // USE_BANDWIDTH_CAP
  int32_t useBandwidthPerUser = 0;   // USE_BANDWIDTH_PER_USER
  int32_t downloadBandwidthCap = 1;  // DOWNLOAD_BANDWIDTH_CAP
  int32_t uploadBandwidthCap = 1;    // UPLOAD_BANDWIDTH_CAP
  int32_t enableQuota = 0;           // ENABLE_QUOTA
  int32_t maxQuota = 0;              // MAX_QUOTA
  int32_t quotaType = 0;             // QUOTA_TYPE
  bool showQuotaUpdates = true;      // SHOW_QUOTA_UPDATES
  int32_t enableRatio = 0;           // ENABLE_RATIO
  int32_t uploadRatio = 1;           // UPLOAD_RATIO
  int32_t downloadRatio = 1;         // DOWNLOAD_RATIO
  int32_t ratioCredit = 0;           // RATIO_CREDIT
  int32_t ratioCreditType = 0;       // RATIO_CREDIT_TYPE
  int32_t adminFlags = 0;            // ADMIN_FLAGS
  int32_t serverFlags = 0;           // SERVER_FLAGS

  bool operator==(const CSessionSettings&) const = default;
};

// The document for the settings (ASCII only). Throws std::bad_alloc only.
std::wstring WriteSessionSettingsXml(const CSessionSettings& settings);

// Applies what the document holds: each element is looked for anywhere in the document under a
// SESSION_DATA element; a missing element or attribute leaves its field as it is. Text that is
// not well-formed XML changes nothing. Numbers are read the C library's way (leading blanks, a
// sign, the leading digits; none gives 0) and stored without a range check.
void ReadSessionSettingsXml(const std::wstring& text, CSessionSettings& settings);

}  // namespace halyard
