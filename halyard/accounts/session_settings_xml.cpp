#include "halyard/accounts/session_settings_xml.h"

#include <pugixml.hpp>

#include <sstream>
#include <string>

#include "halyard/host/helper.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

// One attribute of the document and the field it maps to.
enum class Kind { kInteger, kBoolean, kRatio };
struct Attribute {
  const char* name;
  int32_t CSessionSettings::* integer;
  bool CSessionSettings::* boolean;
  Kind kind;
};
struct Element {
  const char* name;
  const char* path;  // the select path of the reader
  Attribute attributes[5];
};

constexpr Attribute I(const char* name, int32_t CSessionSettings::* field) {
  return {name, field, nullptr, Kind::kInteger};
}
constexpr Attribute B(const char* name, bool CSessionSettings::* field) {
  return {name, nullptr, field, Kind::kBoolean};
}
constexpr Attribute R(const char* name, int32_t CSessionSettings::* field) {
  return {name, field, nullptr, Kind::kRatio};
}

// Elements and attributes in the order they are written and read.
const Element kElements[] = {
    {"IDLE_SETTING", "//SESSION_DATA/IDLE_SETTING",
     {I("VALUE", &CSessionSettings::enableAllowIdling), I("TYPE", &CSessionSettings::idleType)}},
    {"BLOCK_FXP", "//SESSION_DATA/BLOCK_FXP", {I("VALUE", &CSessionSettings::enableBlockFxp)}},
    {"OWNER_CREATE", "//SESSION_DATA/OWNER_CREATE", {I("VALUE", &CSessionSettings::enableOwnerCreate)}},
    {"IDLE_TIMEOUT", "//SESSION_DATA/IDLE_TIMEOUT", {I("VALUE", &CSessionSettings::idleTimeout)}},
    {"HIDE_HIDDEN", "//SESSION_DATA/HIDE_HIDDEN", {B("VALUE", &CSessionSettings::hideHiddenFiles)}},
    {"BANDWIDTH", "//SESSION_DATA/BANDWIDTH",
     {I("ENABLE", &CSessionSettings::useBandwidthCap), I("PERUSER", &CSessionSettings::useBandwidthPerUser),
      I("DOWNLOADCAP", &CSessionSettings::downloadBandwidthCap),
      I("UPLOADCAP", &CSessionSettings::uploadBandwidthCap)}},
    {"QUOTA", "//SESSION_DATA/QUOTA",
     {I("ENABLE", &CSessionSettings::enableQuota), I("MAXIMUM", &CSessionSettings::maxQuota),
      I("TYPE", &CSessionSettings::quotaType), B("SHOWUPDATES", &CSessionSettings::showQuotaUpdates)}},
    {"RATIO", "//SESSION_DATA/RATIO",
     {I("ENABLE", &CSessionSettings::enableRatio), R("UPLOAD_RATIO", &CSessionSettings::uploadRatio),
      R("DOWNLOAD_RATIO", &CSessionSettings::downloadRatio), I("CREDITS", &CSessionSettings::ratioCredit),
      I("TYPE", &CSessionSettings::ratioCreditType)}},
    {"SITECMD", "//SESSION_DATA/SITECMD",
     {I("ADMIN_FLAGS", &CSessionSettings::adminFlags), I("SERVER_FLAGS", &CSessionSettings::serverFlags)}},
};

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
  return platform::text::FromAnsi(out.str());
}

void ReadSessionSettingsXml(const std::wstring& text, CSessionSettings& settings) {
  const std::string bytes = platform::text::ToUtf8(text);
  pugi::xml_document doc;
  // A document that does not parse whole yields nothing: a half-read text must not apply part
  // of itself.
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8)) return;
  for (const Element& element : kElements) {
    pugi::xml_node node = doc.select_node(element.path).node();
    if (!node) continue;
    for (const Attribute& a : element.attributes) {
      if (!a.name) break;
      pugi::xml_attribute attribute = node.attribute(a.name);
      if (!attribute) continue;
      std::wstring value;
      platform::text::TryFromUtf8(attribute.value(), value);
      const int32_t number = ConfigNumber(value);
      switch (a.kind) {
        case Kind::kInteger: settings.*a.integer = number; break;
        case Kind::kBoolean: settings.*a.boolean = number != 0; break;
        case Kind::kRatio: settings.*a.integer = Ratio(number); break;
      }
    }
  }
}

}  // namespace halyard
