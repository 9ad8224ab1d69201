/*
 * Keeps the list of class tables that scripts can look up by CLSID, starting with the timer and
 * socket tables and growing through RegisterClass, with one mutex guarding lookups and additions.
 */
#include "halyard/scripting/type_info_file_manager.h"

#include "halyard/scripting/script_socket.h"
#include "halyard/scripting/script_timer.h"
#include "keelson/runtime/core/singleton.h"
#include "platform/text/case.h"

namespace halyard {
namespace {

constinit CSingleton<CTypeInfoFileManager> g_slot;

std::wstring_view Unbraced(std::wstring_view g) {
  // "{AB}" and "AB" both give "AB". The size test keeps front() and back() off an empty view.
  if (g.size() >= 2 && g.front() == L'{' && g.back() == L'}') return g.substr(1, g.size() - 2);
  return g;
}

}  // namespace

CTypeInfoFileManager::CTypeInfoFileManager() {
  m_classes.push_back(&ScriptTimerClass());
  m_classes.push_back(&ScriptSocketClass());
}

CTypeInfoFileManager::Ref CTypeInfoFileManager::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CTypeInfoFileManager(); });
}

CTypeInfoFileManager::Ref CTypeInfoFileManager::GetSingleton() {
  return g_slot.Get([] { return new CTypeInfoFileManager(); });
}

void CTypeInfoFileManager::ReleaseSingleton() { g_slot.Detach(); }

const platform::com::ClassInfo* CTypeInfoFileManager::GetTypeInfoOfGuid(std::wstring_view clsid) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto* c : m_classes)
    if (platform::text::EqualsNoCase(Unbraced(c->clsid), Unbraced(clsid))) return c;
  return nullptr;
}

void CTypeInfoFileManager::RegisterClass(const platform::com::ClassInfo& info) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Compares addresses, not CLSIDs: a different table with a known CLSID is still added, but
  // lookups return the earlier one.
  for (const auto* c : m_classes)
    if (c == &info) return;
  m_classes.push_back(&info);
}

}  // namespace halyard
