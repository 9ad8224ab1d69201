#include "bowsprit/data/network_password.h"

#include <openssl/evp.h>

#include <cstring>
#include <exception>
#include <pugixml.hpp>
#include <vector>

#include "keelson/runtime/codec/blowfish.h"
#include "platform/com/variant.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace text = platform::text;
using platform::com::ComError;

constexpr std::size_t kKeyLength = 45;

bool Printable(const std::string& key) {
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

NetworkKeyState ReadNetworkPasswordKey(std::string& key) {
  try {
    pugi::xml_document doc;
    const std::string path = text::ToUtf8(platform::sysinfo::BesideProgram(L"config.xml"));
    if (!doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) return NetworkKeyState::NotConfigured;
    pugi::xml_node node = doc.find_node([](const pugi::xml_node& n) {
      return n.type() == pugi::node_element && std::strcmp(n.name(), "NETWORKDRIVE") == 0;
    });
    pugi::xml_attribute a = node ? node.attribute("PasswordKey") : pugi::xml_attribute();
    if (!a || !*a.value()) return NetworkKeyState::NotConfigured;
    key = a.value();
    return key.size() == kKeyLength && Printable(key) ? NetworkKeyState::Configured : NetworkKeyState::Unusable;
  } catch (const std::exception&) {
    return NetworkKeyState::Unusable;
  }
}

std::wstring EncryptNetworkPassword(const std::string& key, const std::wstring& password,
                                    const unsigned char (&firstBlock)[8], std::int32_t& length) {
  const std::string bytes = text::ToAnsi(password);
  if (text::FromAnsi(bytes) != password)
    throw ComError(platform::com::E_INVALIDARG, L"Bowsprit", L"The password has characters the ANSI code page lacks.");
  std::vector<unsigned char> buffer(firstBlock, firstBlock + 8);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  buffer.resize((buffer.size() + 7) / 8 * 8, 0);
  try {
    CBlowFish cipher(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    cipher.Encrypt(buffer.data(), buffer.size(), CBlowFish::ECB);
  } catch (const CBlowfishException& e) {
    throw ComError(platform::com::E_FAIL, L"Bowsprit", e.GetErrorString());
  }
  std::vector<unsigned char> encoded(4 * ((buffer.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(encoded.data(), buffer.data(), static_cast<int>(buffer.size()));
  if (n < 0) throw ComError(platform::com::E_FAIL, L"Bowsprit", L"The password could not be encoded.");
  length = static_cast<std::int32_t>(bytes.size());
  return std::wstring(encoded.begin(), encoded.begin() + n);
}

}  // namespace bowsprit
