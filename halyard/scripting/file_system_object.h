#pragma once
// The file-system object scripts reach as "FSO" / "FileSystemObject" (and the other names of
// script_manager.h), with Linux paths. Members:
//   FileExists(path), FolderExists(path) -> bool
//   CreateFolder(path), DeleteFile(path[, force]), DeleteFolder(path[, force])
//   CopyFile(from, to[, overwrite = true]), MoveFile(from, to)
//   CopyFolder(from, to[, overwrite = true]), MoveFolder(from, to)
//   OpenTextFile(path[, mode = 1 reading | 2 writing | 8 appending[, create = false]]) -> TextStream
//   CreateTextFile(path[, overwrite = true]) -> TextStream
// TextStream: ReadLine(), ReadAll(), Write(text), WriteLine([text]), SkipLine(), Close(),
// AtEndOfStream and Line (properties). Lines end with "\n" ("\r\n" is read as one line end too);
// text is in the system's ANSI code page (UTF-8 on a UTF-8 or C locale).
// Failures raise the scripting runtime's errors ("File not found", "Path not found", "File
// already exists", "Permission denied", "Bad file mode", "Input past end of file").
#include <fstream>
#include <memory>
#include <string>

#include "platform/com/type_table.h"

namespace halyard {

const platform::com::ClassInfo& FileSystemObjectClass();
const platform::com::ClassInfo& TextStreamClass();

class CFileSystemObject : public platform::com::Object {
 public:
  CFileSystemObject();
  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;
};

class CTextStream : public platform::com::Object {
 public:
  enum Mode { kForReading = 1, kForWriting = 2, kForAppending = 8 };
  // Opens the file; the HRESULT of the failure otherwise.
  static platform::com::HRESULT Open(const std::string& path, int mode, bool create, bool truncate,
                                     std::shared_ptr<CTextStream>& out);
  CTextStream();
  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  std::fstream m_file;
  int m_mode = kForReading;
  int m_line = 1;
};

}  // namespace halyard
