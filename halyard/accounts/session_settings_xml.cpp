/*
 * Converts between a session user's fields and the SESSION_DATA text by way of one table,
 * kElements, which the writer and the reader both walk, so the two directions agree on names and
 * kinds. The user's getter copies its fields into a CSessionSettings and writes that. The setter
 * starts from the same copy, lets the reader lay the document's values over it and then copies the
 * result back into the user. When the server's setting turns the exchange off, the getter answers
 * an empty text and the setter changes nothing.
 */
#include "halyard/accounts/session_settings_xml.h"

#include <pugixml.hpp>

#include <new>
#include <sstream>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "halyard/common/config_xml_reader.h"
#include "halyard/accounts/server_values.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

// One attribute of the document and the field it maps to.
enum class Kind { kInteger, kBoolean, kRatio };
// One of the two member pointers is set and the other is null; kind tells which one may be used.
// kBoolean goes through boolean, kInteger and kRatio through integer.
struct Attribute {
  const char* name;
  int32_t CSessionSettings::*integer;
  bool CSessionSettings::*boolean;
  Kind kind;
};
struct Element {
  const char* name;
  const char* path;  // the select path of the reader
  // Slots an element does not fill are zeroed, and their null name ends the walk over its
  // attributes. RATIO uses all five slots, so a sixth attribute there needs a larger array.
  Attribute attributes[5];
};

constexpr Attribute I(const char* name, int32_t CSessionSettings::*field) {
  return {name, field, nullptr, Kind::kInteger};
}
constexpr Attribute B(const char* name, bool CSessionSettings::*field) {
  return {name, nullptr, field, Kind::kBoolean};
}
// Stored like a plain integer; the separate kind is what sends the value through Ratio on writing
// and on reading.
constexpr Attribute R(const char* name, int32_t CSessionSettings::*field) {
  return {name, field, nullptr, Kind::kRatio};
}

// Elements and attributes in the order they are written and read.
const Element kElements[] = {
    {"IDLE_SETTING",
     "//SESSION_DATA/IDLE_SETTING",
     {I("VALUE", &CSessionSettings::enableAllowIdling), I("TYPE", &CSessionSettings::idleType)}},
    {"BLOCK_FXP", "//SESSION_DATA/BLOCK_FXP", {I("VALUE", &CSessionSettings::enableBlockFxp)}},
    {"OWNER_CREATE", "//SESSION_DATA/OWNER_CREATE", {I("VALUE", &CSessionSettings::enableOwnerCreate)}},
    {"IDLE_TIMEOUT", "//SESSION_DATA/IDLE_TIMEOUT", {I("VALUE", &CSessionSettings::idleTimeout)}},
    {"HIDE_HIDDEN", "//SESSION_DATA/HIDE_HIDDEN", {B("VALUE", &CSessionSettings::hideHiddenFiles)}},
    {"BANDWIDTH",
     "//SESSION_DATA/BANDWIDTH",
     {I("ENABLE", &CSessionSettings::useBandwidthCap), I("PERUSER", &CSessionSettings::useBandwidthPerUser),
      I("DOWNLOADCAP", &CSessionSettings::downloadBandwidthCap),
      I("UPLOADCAP", &CSessionSettings::uploadBandwidthCap)}},
    {"QUOTA",
     "//SESSION_DATA/QUOTA",
     {I("ENABLE", &CSessionSettings::enableQuota), I("MAXIMUM", &CSessionSettings::maxQuota),
      I("TYPE", &CSessionSettings::quotaType), B("SHOWUPDATES", &CSessionSettings::showQuotaUpdates)}},
    {"RATIO",
     "//SESSION_DATA/RATIO",
     {I("ENABLE", &CSessionSettings::enableRatio), R("UPLOAD_RATIO", &CSessionSettings::uploadRatio),
      R("DOWNLOAD_RATIO", &CSessionSettings::downloadRatio), I("CREDITS", &CSessionSettings::ratioCredit),
      I("TYPE", &CSessionSettings::ratioCreditType)}},
    {"SITECMD",
     "//SESSION_DATA/SITECMD",
     {I("ADMIN_FLAGS", &CSessionSettings::adminFlags), I("SERVER_FLAGS", &CSessionSettings::serverFlags)}},
};

// Replaces only 0: 0 gives 1, 5 stays 5, and a negative value such as -2 passes unchanged.
int32_t Ratio(int32_t value) { return value == 0 ? 1 : value; }

}  // namespace

std::wstring WriteSessionSettingsXml(const CSessionSettings& settings) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("SESSION_DATA");
  for (const Element& element : kElements) {
    pugi::xml_node node = root.append_child(element.name);
    for (const Attribute& a : element.attributes) {
      if (!a.name) break;
      long long value = 0;
      switch (a.kind) {
        case Kind::kInteger: value = settings.*a.integer; break;
        case Kind::kBoolean: value = (settings.*a.boolean) ? 1 : 0; break;
        case Kind::kRatio: value = Ratio(settings.*a.integer); break;
      }
      node.append_attribute(a.name).set_value(value);
    }
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  // The names are ASCII and the values are decimal digits with at most a minus sign, so the UTF-8
  // bytes read the same as ANSI text.
  return platform::text::FromAnsi(out.str());
}

void ReadSessionSettingsXml(const std::wstring& text, CSessionSettings& settings) {
  const std::string bytes = platform::text::ToUtf8(text);
  pugi::xml_document doc;
  // A document that does not parse whole yields nothing: a half-read text must not apply part
  // of itself.
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8)) return;
  for (const Element& element : kElements) {
    // When an element occurs more than once, the first match in document order is the one that
    // counts.
    pugi::xml_node node = doc.select_node(element.path).node();
    if (!node) continue;
    for (const Attribute& a : element.attributes) {
      if (!a.name) break;
      pugi::xml_attribute attribute = node.attribute(a.name);
      if (!attribute) continue;
      std::wstring value;
      platform::text::TryFromUtf8(attribute.value(), value);
      // An attribute that is present but holds no number still overwrites its field: "abc" counts
      // as 0, which turns a boolean off and makes a ratio 1.
      const int32_t number = ConfigNumber(value);
      switch (a.kind) {
        case Kind::kInteger: settings.*a.integer = number; break;
        case Kind::kBoolean: settings.*a.boolean = number != 0; break;
        case Kind::kRatio: settings.*a.integer = Ratio(number); break;
      }
    }
  }
}

// ---- the session user's settings ----

namespace {

// BroadcastClientSessionData of config.xml; on when no server is running (its default).
bool SessionDataExchanged() {
  const CServerValueSource* server = ServerValueSource();
  return !server || server->broadcastClientSessionData();
}

// Serves the getter and the setter alike. A new setting has to be added here, in the copy back in
// SetXMLSessionData and in kElements; if the copy back is forgotten, a change sent by the
// administrator is lost without any error. The ratios are taken through their accessors, so the
// comparison in the setter is between accessor values.
CSessionSettings SettingsOf(const CFTPUser& user) {
  CSessionSettings s;
  s.enableAllowIdling = user.ENABLE_ALLOW_IDLING;
  s.idleType = user.IDLE_TYPE;
  s.enableBlockFxp = user.ENABLE_BLOCK_FXP;
  s.enableOwnerCreate = user.ENABLE_OWNER_CREATE;
  s.idleTimeout = user.IDLE_TIMEOUT;
  s.hideHiddenFiles = user.HIDE_HIDDEN_FILES != 0;
  s.useBandwidthCap = user.USE_BANDWIDTH_CAP;
  s.useBandwidthPerUser = user.USE_BANDWIDTH_PER_USER;
  s.downloadBandwidthCap = user.DOWNLOAD_BANDWIDTH_CAP;
  s.uploadBandwidthCap = user.UPLOAD_BANDWIDTH_CAP;
  s.enableQuota = user.ENABLE_QUOTA;
  s.maxQuota = user.MAX_QUOTA;
  s.quotaType = user.QUOTA_TYPE;
  s.showQuotaUpdates = user.SHOW_QUOTA_UPDATES != 0;
  s.enableRatio = user.ENABLE_RATIO;
  s.uploadRatio = user.GetUploadRatio();
  s.downloadRatio = user.GetDownloadRatio();
  s.ratioCredit = user.RATIO_CREDIT;
  s.ratioCreditType = user.RATIO_CREDIT_TYPE;
  s.adminFlags = user.ADMIN_FLAGS;
  s.serverFlags = user.SERVER_FLAGS;
  return s;
}

}  // namespace

std::wstring CFTPUser::GetXMLSessionData() {
  if (!SessionDataExchanged()) return {};
  try {
    return WriteSessionSettingsXml(SettingsOf(*this));
  } catch (const std::bad_alloc&) {
    // Running out of memory gives the same empty text as a disabled exchange, so the caller cannot
    // tell the two apart.
    return {};
  }
}

void CFTPUser::SetXMLSessionData(const std::wstring& xml) {
  if (!SessionDataExchanged()) return;
  // before stays untouched for the ratio comparison below, while s receives the document's values.
  // Because s starts out equal to before, a field the document does not mention is written back
  // with the value it had, and a text that does not parse leaves s equal to before.
  const CSessionSettings before = SettingsOf(*this);
  CSessionSettings s = before;
  ReadSessionSettingsXml(xml, s);
  ENABLE_ALLOW_IDLING = s.enableAllowIdling;
  IDLE_TYPE = s.idleType;
  ENABLE_BLOCK_FXP = s.enableBlockFxp;
  ENABLE_OWNER_CREATE = s.enableOwnerCreate;
  IDLE_TIMEOUT = s.idleTimeout;
  // Comes back as 0 or 1 whatever non-zero value stood there before, since the bool in between
  // keeps only on or off.
  HIDE_HIDDEN_FILES = s.hideHiddenFiles ? 1 : 0;
  USE_BANDWIDTH_CAP = s.useBandwidthCap;
  USE_BANDWIDTH_PER_USER = s.useBandwidthPerUser;
  DOWNLOAD_BANDWIDTH_CAP = s.downloadBandwidthCap;
  UPLOAD_BANDWIDTH_CAP = s.uploadBandwidthCap;
  ENABLE_QUOTA = s.enableQuota;
  MAX_QUOTA = s.maxQuota;
  QUOTA_TYPE = s.quotaType;
  SHOW_QUOTA_UPDATES = s.showQuotaUpdates ? 1 : 0;
  ENABLE_RATIO = s.enableRatio;
  // A ratio the document left alone keeps its stored value, even a stored 0.
  if (s.uploadRatio != before.uploadRatio) SetUploadRatio(s.uploadRatio);
  if (s.downloadRatio != before.downloadRatio) SetDownloadRatio(s.downloadRatio);
  RATIO_CREDIT = s.ratioCredit;
  RATIO_CREDIT_TYPE = s.ratioCreditType;
  ADMIN_FLAGS = s.adminFlags;
  SERVER_FLAGS = s.serverFlags;
}

}  // namespace halyard
