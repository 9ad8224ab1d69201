#pragma once
// The system's registry: hives of keys holding typed values, kept as files under the state folder.
//
//   HKEY_LOCAL_MACHINE   <state>/registry/HKLM.reg
//   HKEY_CURRENT_USER    <state>/registry/HKCU-<uid>.reg, one per user
//   HKEY_CLASSES_ROOT    a merged view: the user's Software\Classes over the machine's. A read
//                        looks in the user's classes first; a write goes to the user's classes
//                        when the key is there already, else to the machine's.
//
// Key and value names compare without regard to case and keep the case they were created with.
// Values keep the bytes Windows keeps: REG_SZ and REG_EXPAND_SZ are UTF-16LE with a terminating
// NUL, REG_MULTI_SZ each text NUL-terminated plus a final NUL, REG_DWORD four bytes little-endian.
// Every change reads the hive, changes it and replaces the file atomically under an exclusive lock,
// so two processes writing at once lose nothing. Calls answer Win32 error codes.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

enum ValueType : std::uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
};

inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;       // no such key or value
inline constexpr long kErrorAccessDenied = 5;       // a key with subkeys cannot be deleted
inline constexpr long kErrorInvalidData = 13;       // a value of another type than asked for
inline constexpr long kErrorInvalidParameter = 87;  // bad name, unknown type, DWORD not 4 bytes
inline constexpr long kErrorRegistryIo = 1016;      // the hive file cannot be read or written

struct Value {
  ValueType type = REG_NONE;
  std::vector<std::uint8_t> data;
};

Value StringValue(const std::wstring& text);
Value ExpandStringValue(const std::wstring& text);
Value MultiStringValue(const std::vector<std::wstring>& texts);
Value DwordValue(std::uint32_t v);
Value BinaryValue(std::vector<std::uint8_t> bytes);

// Readers of typed values: false when the type does not match.
bool AsString(const Value& v, std::wstring& out);  // REG_SZ or REG_EXPAND_SZ, up to the first NUL
bool AsMultiString(const Value& v, std::vector<std::wstring>& out);
bool AsDword(const Value& v, std::uint32_t& out);

// Key paths use backslashes ("Software\\Classes\\CLSID\\{...}"); "" is the hive's root. The
// default value of a key has the empty name.
long CreateKey(Hive hive, const std::wstring& path);  // with its missing parents
bool KeyExists(Hive hive, const std::wstring& path);
long DeleteKey(Hive hive, const std::wstring& path);   // kErrorAccessDenied with subkeys
long DeleteTree(Hive hive, const std::wstring& path);  // the key and everything below it
long SetValue(Hive hive, const std::wstring& path, const std::wstring& name, const Value& value);
long QueryValue(Hive hive, const std::wstring& path, const std::wstring& name, Value& value);
long DeleteValue(Hive hive, const std::wstring& path, const std::wstring& name);
// The names of the direct subkeys and of the values, in the case they were created with, sorted
// without regard to case.
long EnumKeys(Hive hive, const std::wstring& path, std::vector<std::wstring>& names);
long EnumValues(Hive hive, const std::wstring& path, std::vector<std::wstring>& names);

// Shorthands for texts and DWORDs.
long SetString(Hive hive, const std::wstring& path, const std::wstring& name, const std::wstring& text);
long GetString(Hive hive, const std::wstring& path, const std::wstring& name, std::wstring& text);

}  // namespace platform::registry
