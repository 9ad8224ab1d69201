#pragma once
// The type information of the objects that scripts see: one built-in class table per class
// (member names, DISPIDs, argument types, events), found by the class's CLSID. The script
// objects' classes: Client {37D2DEB9-E015-4BFA-AE09-EA722F391F84}, Server
// {4B036A61-3528-491B-A363-E4B9452DB2E5}, ScriptTimer {8C96AB4D-648B-41CD-B0BC-C2E81BA58F17},
// ScriptSocket {7C48F0DB-270B-4DB9-B989-8A49438D6B60}.
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/com/type_table.h"

namespace halyard {

inline constexpr const wchar_t* kClientClassId = L"{37D2DEB9-E015-4BFA-AE09-EA722F391F84}";
inline constexpr const wchar_t* kServerClassId = L"{4B036A61-3528-491B-A363-E4B9452DB2E5}";
inline constexpr const wchar_t* kScriptTimerClassId = L"{8C96AB4D-648B-41CD-B0BC-C2E81BA58F17}";
inline constexpr const wchar_t* kScriptSocketClassId = L"{7C48F0DB-270B-4DB9-B989-8A49438D6B60}";

class CTypeInfoFileManager {
 public:
  using Ref = std::shared_ptr<CTypeInfoFileManager>;

  // Null when it exists already.
  static Ref CreateSingleton();
  // The singleton, created on first use.
  static Ref GetSingleton();
  // A later use makes a new one, which knows the built-in classes only.
  static void ReleaseSingleton();
  virtual ~CTypeInfoFileManager() = default;

  // The table of the class with that CLSID (any case, braces or not), or null.
  const platform::com::ClassInfo* GetTypeInfoOfGuid(std::wstring_view clsid);
  // Makes a class's table known; it must live as long as the process (a function-local static).
  void RegisterClass(const platform::com::ClassInfo& info);

 private:
  CTypeInfoFileManager();
  std::mutex m_lock;
  std::vector<const platform::com::ClassInfo*> m_classes;
};

}  // namespace halyard
