/*
 * Builds the small XML owner record and stores it as a named stream on a file or folder, addressed
 * by path or by open descriptor. Both writers share one formatter, so the bytes are the same
 * either way.
 */
#include "halyard/accounts/file_owner_stream.h"

#include <pugixml.hpp>

#include <sstream>

#include "halyard/accounts/ftp_user.h"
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
  // Raw format adds no indentation or line breaks, which keeps the stored value short.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

bool WriteOwnerRecord(const std::wstring& physicalPath, const std::wstring& owner, const std::wstring& group,
                      const std::wstring& address) {
  return platform::fs::WriteNamedStream(platform::text::ToUtf8(physicalPath), kOwnerStreamName,
                                        FormatOwnerRecord(owner, group, address));
}

bool WriteOwnerRecordOf(int fd, const std::wstring& owner, const std::wstring& group, const std::wstring& address) {
  return platform::fs::WriteNamedStreamOf(fd, kOwnerStreamName, FormatOwnerRecord(owner, group, address));
}

// Owner records are a courtesy: a file system without user attributes, or a path that is gone,
// leaves the object without one and listings show the defaults.
void CFTPUser::CreateFileStreamInfo(const std::wstring& physicalPath, const std::wstring& owner,
                                    const std::wstring& group, const std::wstring& address) {
  // The result is dropped on purpose, so a failed write does not disturb the operation that
  // created the object.
  WriteOwnerRecord(physicalPath, owner, group, address);
}

}  // namespace halyard
