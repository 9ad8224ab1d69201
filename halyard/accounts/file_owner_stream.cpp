#include "halyard/accounts/file_owner_stream.h"

#include <pugixml.hpp>

#include <sstream>

#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {

std::string FormatOwnerRecord(const std::wstring& owner, const std::wstring& group, const std::wstring& address) {
  using platform::text::ToUtf8;
  pugi::xml_document doc;
  pugi::xml_node info = doc.append_child("FILE_INFO");
  pugi::xml_node node = info.append_child("OWNER");
  node.append_attribute("NAME").set_value(ToUtf8(owner.empty() ? L"user" : owner).c_str());
  node.append_attribute("GROUP").set_value(ToUtf8(group.empty() ? L"none" : group).c_str());
  node.append_attribute("IP").set_value(ToUtf8(address).c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

bool ParseOwnerRecord(std::string_view bytes, std::wstring& owner, std::wstring& group) {
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  pugi::xml_node node = doc.child("FILE_INFO").child("OWNER");
  if (!node) return false;
  std::wstring name, groupName;
  // A name that is not valid UTF-8 is kept as it reads in the ANSI code page rather than lost.
  auto decode = [](const char* s, std::wstring& out) {
    if (!platform::text::TryFromUtf8(s, out)) out = platform::text::FromAnsi(s);
  };
  if (pugi::xml_attribute a = node.attribute("NAME")) {
    decode(a.value(), name);
    owner = name;
  }
  if (pugi::xml_attribute a = node.attribute("GROUP")) {
    decode(a.value(), groupName);
    group = groupName;
  }
  return true;
}

bool WriteOwnerRecord(const std::wstring& physicalPath, const std::wstring& owner, const std::wstring& group,
                      const std::wstring& address) {
  return platform::fs::WriteNamedStream(platform::text::ToUtf8(physicalPath), kOwnerStreamName,
                                        FormatOwnerRecord(owner, group, address));
}

}  // namespace halyard
