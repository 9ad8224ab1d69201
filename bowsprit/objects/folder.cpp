/*
 * Exposes a folder record to automation callers through two static tables, one of properties and
 * one of methods. The constructor hands the tables to the base class, which finds the record by
 * its binding text and runs the matching row under the registry's lock. Members builds the type
 * entries from the same tables, so one row both describes a member and carries out its calls.
 */
#include "bowsprit/objects/folder.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// The tables below leave 7 free for the binding property, which BoundMembers adds and sorts in
// between 6 and 8. No row may take this number.
constexpr com::DISPID kInternalFolderID = 7;
using R = CDatabaseFolder;

const PropertyTable<R>& Properties() {
  // Static because each CFolder keeps a reference to the table, not a copy. Rows without a setter
  // (FolderType, FolderID, ParentID) get no put entry and are read-only. For the Boolean rows a
  // put of 1 stores false, since only VARIANT_TRUE counts as true.
  static const PropertyTable<R> table = {
      TextProperty<R>(L"Alias", 1, &R::GetAlias, &R::SetAlias),
      TextProperty<R>(L"PathName", 2, &R::GetName, &R::SetName),
      LongProperty<R>(L"FolderType", 3, &R::GetType),
      BoolProperty<R>(L"NetworkAuthentication", 4, &R::GetUseConnectNetworkDrive, &R::SetUseConnectNetworkDrive),
      TextProperty<R>(L"LoginName", 5, &R::GetNetworkUsername, &R::SetNetworkUsername),
      // Stored in the encrypted form when the network-drive key is configured, else in plain text
      // with the mode reset; the setter writes the mode either way.
      TextProperty<R>(L"LoginPassword", 6, &R::GetNetworkPassword, &R::SetNetworkPassword),
      TextProperty<R>(L"NetworkPathName", 8, &R::GetNetworkPath, &R::SetNetworkPath),
      LongProperty<R>(L"FolderID", 9, &R::GetID),
      LongProperty<R>(L"ParentID", 10, &R::GetRootID),
      BoolProperty<R>(L"ReadFilePermission", 11, &R::GetFilePermissionRead, &R::SetFilePermissionRead),
      BoolProperty<R>(L"WriteFilePermission", 12, &R::GetFilePermissionWrite, &R::SetFilePermissionWrite),
      BoolProperty<R>(L"AppendFilePermission", 13, &R::GetFilePermissionAppend, &R::SetFilePermissionAppend),
      BoolProperty<R>(L"DeleteFilePermission", 14, &R::GetFilePermissionDelete, &R::SetFilePermissionDelete),
      BoolProperty<R>(L"RenameFilePermission", 15, &R::GetFilePermissionRename, &R::SetFilePermissionRename),
      BoolProperty<R>(L"ListFolderPermission", 16, &R::GetFolderPermissionList, &R::SetFolderPermissionList),
      BoolProperty<R>(L"CreateFolderPermission", 17, &R::GetFolderPermissionCreate, &R::SetFolderPermissionCreate),
      BoolProperty<R>(L"DeleteFolderPermission", 18, &R::GetFolderPermissionRemove, &R::SetFolderPermissionRemove),
      BoolProperty<R>(L"DenyFolderPermission", 19, &R::GetFolderPermissionDeny, &R::SetFolderPermissionDeny),
      BoolProperty<R>(L"PassDownFlags", 20, &R::GetPassDownFlags, &R::SetPassDownFlags),
  };
  return table;
}

const MethodTable<R>& Methods() {
  // When the folder is gone, the two VT_BOOL methods answer their preset VARIANT_FALSE, while
  // GetMergeFolders leaves the caller's value alone. The add and delete rows read a[0], so they
  // must go on declaring their one BSTR argument.
  static const MethodTable<R> table = {
      MakeMethod<R>(L"GetMergeFolders", 21, {}, com::VT_VARIANT,
                    [](R& r, MethodArgs) -> MethodResult {
                      // The names are copied while the registry's lock is held, so the array
                      // handed back does not depend on the record afterwards.
                      std::vector<std::wstring> folders;
                      r.CopyMergeFolders(folders);
                      return TextArray(folders);
                    }),
      MakeMethod<R>(L"AddMergeFolder", 22, {com::VT_BSTR}, com::VT_BOOL,
                    [](R& r, MethodArgs a) -> MethodResult { return com::Variant(r.AddMergeFolder(a[0].ToString())); }),
      MakeMethod<R>(
          L"DeleteMergeFolder", 23, {com::VT_BSTR}, com::VT_BOOL,
          [](R& r, MethodArgs a) -> MethodResult { return com::Variant(r.DeleteMergeFolder(a[0].ToString())); }),
  };
  return table;
}

}  // namespace

CFolder::CFolder(const com::ClassInfo& info)
    : CTableBoundObject(info, kInternalFolderID, FolderRegistry(), Properties(), Methods()) {}

std::vector<com::MemberInfo> CFolder::Members() {
  return BoundMembers(Properties(), Methods(), L"InternalFolderID", kInternalFolderID);
}

}  // namespace bowsprit
