/*
 * Reads the figures a running service publishes in shared memory. Map has to succeed first; until
 * then the field readers return zero or empty text. The check for a running service uses the same
 * reader to fetch its program folder.
 */
#include "keelson/runtime/shared/server_data_map.h"

#include <cstring>
#include <string_view>

#include "keelson/runtime/shared/command_mailbox.h"
#include "platform/text/encoding.h"

namespace keelson::serverdata {

namespace {

template <typename T>
T ReadAt(const platform::ipc::SharedMemory& view, size_t offset) {
  T value{};
  // Copying bytes avoids a misaligned read: a double at 0x3424 is not on an 8-byte boundary. A
  // field may end exactly at the map's end, as 0x3448 + 8 = 0x3450 does.
  if (view.IsOpen() && offset + sizeof value <= kSize) std::memcpy(&value, view.Data() + offset, sizeof value);
  return value;
}

}  // namespace

bool CServerDataReader::Map() {
  if (m_view.IsOpen() && m_view.IsCurrent()) return true;
  m_view.Close();
  return m_view.Open(kName, kSize);
}

int32_t CServerDataReader::Int(size_t offset) const { return ReadAt<int32_t>(m_view, offset); }

double CServerDataReader::Double(size_t offset) const { return ReadAt<double>(m_view, offset); }

std::wstring CServerDataReader::Text(size_t offset, size_t capacity) const {
  if (!m_view.IsOpen() || offset + capacity > kSize) return {};
  const char* text = reinterpret_cast<const char*>(m_view.Data() + offset);
  // The bound stops a text that fills its field without a zero from running into the next.
  return platform::text::FromWindows1252(std::string_view(text, strnlen(text, capacity)));
}

bool HeldByRunningService(std::wstring& folder) {
  folder.clear();
  bool held = platform::ipc::SharedMemory::IsHeld(kName);
  for (const wchar_t* name :
       {mailbox::kMapName, mailbox::kMutexName, mailbox::kRequestEventName, mailbox::kReplyEventName})
    held = held || platform::ipc::SharedMemory::IsHeld(name);
  if (!held) return false;
  CServerDataReader reader;
  // The mailbox alone can be held, so a failed Map leaves `folder` empty and the answer still
  // true.
  if (reader.Map()) folder = reader.Text(kProgramFolder);
  return true;
}

}  // namespace keelson::serverdata
