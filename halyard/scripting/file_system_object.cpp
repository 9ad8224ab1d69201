/*
 * Gives scripts access to files and folders through a FileSystemObject and the text streams it
 * opens. Invoke converts the script's arguments to paths and hands them to helper functions, which
 * check the source and the target first and then turn system errors into script error codes.
 * OpenTextFile and CreateTextFile both end in CTextStream::Open, which returns a stream object
 * with its own Invoke. A stream is opened for reading or for writing, and calls that do not suit
 * its mode are refused.
 */
#include "halyard/scripting/file_system_object.h"

#include <filesystem>
#include <system_error>

#include "platform/script/script_engine.h"
#include "platform/text/encoding.h"

namespace halyard {

namespace com = platform::com;
namespace fs = std::filesystem;
using com::DISPID;
using com::Variant;
using platform::script::CTL_E_BADFILEMODE;
using platform::script::CTL_E_ENDOFFILE;
using platform::script::CTL_E_FILEALREADYEXISTS;
using platform::script::CTL_E_FILENOTFOUND;
using platform::script::CTL_E_PATHNOTFOUND;
using platform::script::CTL_E_PERMISSIONDENIED;

namespace {

// The ids link the member table in FileSystemObjectClass to the switch in Invoke, so the two must
// change together.
enum FsoMember : DISPID {
  kFileExists = 1,
  kFolderExists,
  kCreateFolder,
  kDeleteFile,
  kDeleteFolder,
  kCopyFile,
  kMoveFile,
  kCopyFolder,
  kMoveFolder,
  kOpenTextFile,
  kCreateTextFile,
};

enum StreamMember : DISPID {
  kReadLine = 1,
  kReadAll,
  kWrite,
  kWriteLine,
  kSkipLine,
  kClose,
  kAtEndOfStream,
  kLine,
};

// Script strings are wide, while paths are built from UTF-8 bytes.
fs::path PathOf(const Variant& v) { return fs::path(platform::text::ToUtf8(v.ToString())); }

// An optional flag: VT_EMPTY when the script left it out.
bool FlagOr(const Variant& v, bool fallback) { return v.IsEmpty() ? fallback : v.ToBool(); }

// Maps the system errors that scripts can tell apart and gives the caller's fallback for the rest.
// The helpers check their source beforehand, so a missing entry reported here usually means the
// target's folder, hence "path not found" and not "file not found".
com::HRESULT FromError(const std::error_code& ec, com::HRESULT otherwise) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return CTL_E_PERMISSIONDENIED;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return CTL_E_PATHNOTFOUND;
  if (ec == std::errc::file_exists) return CTL_E_FILEALREADYEXISTS;
  return otherwise;
}

// The error code overload keeps an unreadable or missing path from throwing: the answer is then
// simply false.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A target that names a folder ("dir/" or an existing folder) receives the source under its own name.
fs::path TargetFor(const fs::path& from, const fs::path& to) {
  // Copying /a/x.txt to /b/ gives /b/x.txt. The trailing slash counts even if /b does not exist,
  // and the operation that follows then reports the missing folder.
  if (to.native().ends_with('/') || IsFolder(to)) return to / from.filename();
  return to;
}

com::HRESULT CopyFile(const fs::path& from, const fs::path& to, bool overwrite) {
  if (!IsFile(from)) return CTL_E_FILENOTFOUND;
  fs::path target = TargetFor(from, to);
  if (!overwrite && fs::exists(target)) return CTL_E_FILEALREADYEXISTS;
  std::error_code ec;
  // The overwrite option can be fixed here because a refusal to overwrite was already handled
  // above.
  fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
  return ec ? FromError(ec, com::E_FAIL) : com::S_OK;
}

// Moves a file or a folder. The flag decides which kind the source must be and which error reports
// its absence.
com::HRESULT MoveEntry(const fs::path& from, const fs::path& to, bool folder) {
  if (folder ? !IsFolder(from) : !IsFile(from)) return folder ? CTL_E_PATHNOTFOUND : CTL_E_FILENOTFOUND;
  fs::path target = TargetFor(from, to);
  std::error_code ec;
  // rename would silently replace an existing file, so an occupied target is refused before it is
  // tried.
  if (fs::exists(target, ec)) return CTL_E_FILEALREADYEXISTS;
  fs::rename(from, target, ec);
  if (ec == std::errc::cross_device_link) {
    // Another file system: copy, then remove the source.
    ec.clear();
    fs::copy(from, target, fs::copy_options::recursive, ec);
    // The source is removed only after the copy succeeded, so a failed copy does not cost the
    // script its data.
    if (!ec) fs::remove_all(from, ec);
  }
  return ec ? FromError(ec, com::E_FAIL) : com::S_OK;
}

// If /dst exists, copying /src creates /dst/src; if it does not, /dst itself becomes the copy.
// With overwrite set, an existing target is merged into: files of the same name are replaced and
// others stay.
com::HRESULT CopyFolder(const fs::path& from, const fs::path& to, bool overwrite) {
  if (!IsFolder(from)) return CTL_E_PATHNOTFOUND;
  fs::path target = TargetFor(from, to);
  std::error_code ec;
  if (!overwrite && fs::exists(target, ec)) return CTL_E_FILEALREADYEXISTS;
  auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
  fs::copy(from, target, options, ec);
  return ec ? FromError(ec, com::E_FAIL) : com::S_OK;
}

// A folder is deleted together with its contents. The kind is checked first, so DeleteFile cannot
// remove a folder, nor DeleteFolder a file.
com::HRESULT Delete(const fs::path& p, bool folder) {
  if (folder ? !IsFolder(p) : !IsFile(p)) return folder ? CTL_E_PATHNOTFOUND : CTL_E_FILENOTFOUND;
  std::error_code ec;
  if (folder) fs::remove_all(p, ec);
  else fs::remove(p, ec);
  return ec ? FromError(ec, com::E_FAIL) : com::S_OK;
}

// Creates one level and does not fill in missing parents. An existing file or folder of that name
// is an error.
com::HRESULT CreateFolder(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) return CTL_E_FILEALREADYEXISTS;
  fs::path parent = p.parent_path();
  // A bare name such as "logs" has an empty parent and is created relative to the current
  // directory, so there is no parent to check.
  if (!parent.empty() && !IsFolder(parent)) return CTL_E_PATHNOTFOUND;
  fs::create_directory(p, ec);
  return ec ? FromError(ec, com::E_FAIL) : com::S_OK;
}

com::HRESULT OpenStream(const Variant& path, int mode, bool create, bool truncate, std::optional<Variant>& result) {
  std::shared_ptr<CTextStream> stream;
  com::HRESULT hr = CTextStream::Open(platform::text::ToUtf8(path.ToString()), mode, create, truncate, stream);
  // The result is set on success only, so a failed open hands no stream to the script.
  if (com::Succeeded(hr)) result = Variant::Object(stream);
  return hr;
}

}  // namespace

const com::ClassInfo& FileSystemObjectClass() {
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"FileSystemObject";
    c.clsid = L"{0D43FE01-F093-11CF-8940-00A0C9054228}";
    c.iid = L"{0AB5A3D0-E5B6-11D0-ABF5-00A0C90FFFC0}";
    c.progId = L"Scripting.FileSystemObject";
    c.versionIndependentProgId = L"Scripting.FileSystemObject";
    const auto V = com::VT_VARIANT;
    c.members = {
        {L"FileExists", kFileExists, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL},
        {L"FolderExists", kFolderExists, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL},
        {L"CreateFolder", kCreateFolder, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_EMPTY},
        {L"DeleteFile", kDeleteFile, com::DISPATCH_METHOD, {com::VT_BSTR, V}, com::VT_EMPTY},
        {L"DeleteFolder", kDeleteFolder, com::DISPATCH_METHOD, {com::VT_BSTR, V}, com::VT_EMPTY},
        {L"CopyFile", kCopyFile, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BSTR, V}, com::VT_EMPTY},
        {L"MoveFile", kMoveFile, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BSTR}, com::VT_EMPTY},
        {L"CopyFolder", kCopyFolder, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BSTR, V}, com::VT_EMPTY},
        {L"MoveFolder", kMoveFolder, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BSTR}, com::VT_EMPTY},
        {L"OpenTextFile", kOpenTextFile, com::DISPATCH_METHOD, {com::VT_BSTR, V, V}, com::VT_DISPATCH},
        {L"CreateTextFile", kCreateTextFile, com::DISPATCH_METHOD, {com::VT_BSTR, V}, com::VT_DISPATCH},
    };
    return c;
  }();
  return info;
}

// Unlike the table above, this one has no class id or program id: scripts get a stream from
// OpenTextFile or CreateTextFile.
const com::ClassInfo& TextStreamClass() {
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"TextStream";
    c.iid = L"{53BAD8C1-E718-11CF-893D-00A0C9054228}";
    c.members = {
        {L"ReadLine", kReadLine, com::DISPATCH_METHOD, {}, com::VT_BSTR},
        {L"ReadAll", kReadAll, com::DISPATCH_METHOD, {}, com::VT_BSTR},
        {L"Write", kWrite, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_EMPTY},
        {L"WriteLine", kWriteLine, com::DISPATCH_METHOD, {com::VT_VARIANT}, com::VT_EMPTY},
        {L"SkipLine", kSkipLine, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
        {L"Close", kClose, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
        {L"AtEndOfStream", kAtEndOfStream, com::DISPATCH_PROPERTYGET, {}, com::VT_BOOL},
        {L"Line", kLine, com::DISPATCH_PROPERTYGET, {}, com::VT_I4},
    };
    return c;
  }();
  return info;
}

CFileSystemObject::CFileSystemObject() : Object(FileSystemObjectClass()) {}

// Arguments are read by position up to the count declared in the member table. An optional one
// that was left out is expected as an empty variant, which is what FlagOr tests for.
com::HRESULT CFileSystemObject::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& a,
                                       std::optional<Variant>& result) {
  switch (member.dispid) {
    case kFileExists: result = Variant(IsFile(PathOf(a[0]))); return com::S_OK;
    case kFolderExists: result = Variant(IsFolder(PathOf(a[0]))); return com::S_OK;
    case kCreateFolder: return CreateFolder(PathOf(a[0]));
    case kDeleteFile: return Delete(PathOf(a[0]), false);
    case kDeleteFolder: return Delete(PathOf(a[0]), true);
    case kCopyFile: return CopyFile(PathOf(a[0]), PathOf(a[1]), FlagOr(a[2], true));
    case kMoveFile: return MoveEntry(PathOf(a[0]), PathOf(a[1]), false);
    case kCopyFolder: return CopyFolder(PathOf(a[0]), PathOf(a[1]), FlagOr(a[2], true));
    case kMoveFolder: return MoveEntry(PathOf(a[0]), PathOf(a[1]), true);
    case kOpenTextFile: {
      // Without a mode the file is opened for reading, and without a create flag a missing file is
      // an error.
      int mode = a[1].IsEmpty() ? CTextStream::kForReading : a[1].ToInt32();
      return OpenStream(a[0], mode, FlagOr(a[2], false), false, result);
    }
    case kCreateTextFile: {
      std::error_code ec;
      // Overwriting is the default, so an existing file stops the call only when the script passed
      // false.
      if (!FlagOr(a[1], true) && fs::exists(PathOf(a[0]), ec)) return CTL_E_FILEALREADYEXISTS;
      return OpenStream(a[0], CTextStream::kForWriting, true, true, result);
    }
    default: return com::E_FAIL;
  }
}

CTextStream::CTextStream() : Object(TextStreamClass()) {}

// Checks the mode, the path and the parent folder before opening, so that each problem gets its
// own error code. The stream is handed out only once its file is open.
com::HRESULT CTextStream::Open(const std::string& path, int mode, bool create, bool truncate,
                               std::shared_ptr<CTextStream>& out) {
  if (mode != kForReading && mode != kForWriting && mode != kForAppending) return com::E_INVALIDARG;
  fs::path p(path);
  std::error_code ec;
  if (IsFolder(p)) return CTL_E_PERMISSIONDENIED;
  const bool exists = fs::exists(p, ec);
  // Reading does not create a file, even when the create flag is set. Writing and appending do so
  // only with that flag.
  if (!exists && (mode == kForReading || !create)) return CTL_E_FILENOTFOUND;
  fs::path parent = p.parent_path();
  if (!exists && !parent.empty() && !IsFolder(parent)) return CTL_E_PATHNOTFOUND;
  auto stream = std::make_shared<CTextStream>();
  // Binary mode passes line ends through unchanged, and the read code deals with carriage returns
  // itself.
  std::ios::openmode how = std::ios::binary;
  if (mode == kForReading) how |= std::ios::in;
  else if (mode == kForAppending) how |= std::ios::out | std::ios::app;
  else how |= std::ios::out | ((truncate || exists) ? std::ios::trunc : std::ios::openmode{});
  stream->m_file.open(p, how);
  if (!stream->m_file.is_open()) return CTL_E_PERMISSIONDENIED;
  stream->m_mode = mode;
  out = std::move(stream);
  return com::S_OK;
}

// Works in two stages. Close, AtEndOfStream and Line are answered first because they are valid on
// a closed stream; the remaining members need an open file and are handled by the second switch.
com::HRESULT CTextStream::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& a,
                                 std::optional<Variant>& result) {
  const bool reading = m_mode == kForReading;
  switch (member.dispid) {
    case kClose: m_file.close(); return com::S_OK;
    case kAtEndOfStream:
      if (!reading) return CTL_E_BADFILEMODE;
      // A closed stream counts as being at its end, so a script loop that tests AtEndOfStream
      // finishes. Otherwise peek looks at the next byte without consuming it.
      result = Variant(!m_file.is_open() || m_file.peek() == std::char_traits<char>::eof());
      return com::S_OK;
    case kLine: result = Variant(m_line); return com::S_OK;
    default: break;
  }
  if (!m_file.is_open()) return CTL_E_BADFILEMODE;
  switch (member.dispid) {
    case kReadLine:
    case kSkipLine: {
      if (!reading) return CTL_E_BADFILEMODE;
      // Without this check a read at the end would return an empty line that could not be told
      // from a real one.
      if (m_file.peek() == std::char_traits<char>::eof()) return CTL_E_ENDOFFILE;
      std::string line;
      std::getline(m_file, line);
      // getline drops the "\n" but keeps a preceding "\r", so "abc\r\n" arrives as "abc\r" and is
      // trimmed to "abc".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++m_line;
      if (member.dispid == kReadLine) result = Variant(platform::text::FromAnsi(line));
      return com::S_OK;
    }
    case kReadAll: {
      if (!reading) return CTL_E_BADFILEMODE;
      // Takes everything from the current position on, so lines already read are not repeated. At
      // the end of the file the result is an empty string and not an error.
      std::string all((std::istreambuf_iterator<char>(m_file)), std::istreambuf_iterator<char>());
      result = Variant(platform::text::FromAnsi(all));
      return com::S_OK;
    }
    case kWrite:
    case kWriteLine: {
      if (reading) return CTL_E_BADFILEMODE;
      // An empty argument contributes no bytes, so WriteLine without text writes just the line
      // end.
      std::string bytes = a[0].IsEmpty() ? std::string() : platform::text::ToAnsi(a[0].ToString());
      if (member.dispid == kWriteLine) {
        bytes += '\n';
        ++m_line;
      }
      m_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Flushing after each write pushes the bytes out of the stream's buffer, so a failure such
      // as a full disk shows in the state tested next and is reported by the call that caused it.
      m_file.flush();
      return m_file ? com::S_OK : CTL_E_PERMISSIONDENIED;
    }
    default: return com::E_FAIL;
  }
}

}  // namespace halyard
