#pragma once
// Who created a file or folder, recorded beside it so that listings can show an owner and a
// group. The record is a small XML document,
//
//   <FILE_INFO><OWNER NAME="alice" GROUP="staff" IP=""/></FILE_INFO>
//
// kept on Linux in the extended attribute "user.VIVIZ_OWNER" of the object (replaced whole on
// each write; the last writer wins). An empty owner is written "user", an empty group "none".
// Readers (CFolderData::ExtractOwnerFromStream) show "user" and "group" when there is no
// readable record.
#include <string>

namespace halyard {

// The name of the record's stream (the extended attribute "user." + this).
inline constexpr char kOwnerStreamName[] = "VIVIZ_OWNER";

// The bytes of a record (UTF-8 XML), with the defaults for an empty owner or group applied.
std::string FormatOwnerRecord(const std::wstring& owner, const std::wstring& group, const std::wstring& address);

// Writes the record of a physical path. False when it could not be written (no such path, no
// user attributes on the file system, no right); callers that write records as a courtesy
// ignore the result.
bool WriteOwnerRecord(const std::wstring& physicalPath, const std::wstring& owner, const std::wstring& group,
                      const std::wstring& address);
// The same for a file already open: the record lands on that file, whatever its name has become.
bool WriteOwnerRecordOf(int fd, const std::wstring& owner, const std::wstring& group, const std::wstring& address);

}  // namespace halyard
