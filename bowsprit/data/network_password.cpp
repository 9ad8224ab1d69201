/*
 * Reads the network-drive password key from config.xml and tells a missing key from one that
 * cannot be used.
 */
#include "bowsprit/data/network_password.h"

#include <cstring>
#include <exception>
#include <pugixml.hpp>

#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace bowsprit {

namespace text = platform::text;

NetworkKeyState ReadNetworkPasswordKey(std::string& key) {
  try {
    pugi::xml_document doc;
    const std::string path = text::ToUtf8(platform::sysinfo::BesideProgram(L"config.xml"));
    // A file that is missing or does not parse counts as no key, the same as an absent or empty
    // attribute.
    if (!doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) return NetworkKeyState::NotConfigured;
    pugi::xml_node node = doc.find_node([](const pugi::xml_node& n) {
      return n.type() == pugi::node_element && std::strcmp(n.name(), "NETWORKDRIVE") == 0;
    });
    pugi::xml_attribute a = node ? node.attribute("PasswordKey") : pugi::xml_attribute();
    if (!a || !*a.value()) return NetworkKeyState::NotConfigured;
    // The key is handed out before it is checked, so the caller must go by the returned state and
    // not by whether the string is filled.
    key = a.value();
    return IsUsableNetworkPasswordKey(key) ? NetworkKeyState::Configured : NetworkKeyState::Unusable;
  } catch (const std::exception&) {
    return NetworkKeyState::Unusable;
  }
}

}  // namespace bowsprit
