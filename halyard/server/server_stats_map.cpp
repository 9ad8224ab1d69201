/*
 * Moves the server's figures in and out of the shared memory segment by memcpy at byte offsets, so
 * an offset needs no alignment. The reads and writes take the map's lock and test for an open view
 * themselves, so a caller need not know whether Create succeeded. A value that would cross the end
 * of the map is left out whole, never cut.
 */
#include "halyard/server/server_stats_map.h"

#include <cstring>

#include "platform/text/text.h"

namespace halyard {

bool CServerStatsMap::Create(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_memory.Create(name, kSize, 0660);
}

bool CServerStatsMap::IsOpen() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_memory.IsOpen();
}

void CServerStatsMap::Close() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_memory.IsOpen()) return;
  // The flag goes in before the unmapping, while the view can still be written. A second call,
  // such as the destructor's, returns above.
  const int32_t one = 1;
  std::memcpy(m_memory.Data() + kOffline, &one, sizeof one);
  m_memory.Close();
}

void CServerStatsMap::WriteInt(size_t offset, int32_t value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_memory.IsOpen() && offset + sizeof value <= kSize) std::memcpy(m_memory.Data() + offset, &value, sizeof value);
}

void CServerStatsMap::WriteDouble(size_t offset, double value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_memory.IsOpen() && offset + sizeof value <= kSize) std::memcpy(m_memory.Data() + offset, &value, sizeof value);
}

void CServerStatsMap::WriteText(size_t offset, size_t capacity, const std::wstring& text) {
  if (capacity == 0) return;
  // The map's text fields are Windows-1252, as the programs that read it expect.
  const std::string ansi = platform::text::ToWindows1252(text);
  // One byte stays for the terminator: with capacity 8, a text of 10 bytes gives n = 7. A text of
  // 3 bytes leaves 5 to the memset, which wipes what a longer earlier text left.
  const size_t n = std::min(ansi.size(), capacity - 1);
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_memory.IsOpen() || offset + capacity > kSize) return;
  uint8_t* field = m_memory.Data() + offset;
  std::memcpy(field, ansi.data(), n);
  std::memset(field + n, 0, capacity - n);
}

int32_t CServerStatsMap::ReadInt(size_t offset) {
  std::lock_guard<std::mutex> lock(m_lock);
  int32_t v = 0;
  if (m_memory.IsOpen() && offset + sizeof v <= kSize) std::memcpy(&v, m_memory.Data() + offset, sizeof v);
  return v;
}

double CServerStatsMap::ReadDouble(size_t offset) {
  std::lock_guard<std::mutex> lock(m_lock);
  double v = 0;
  if (m_memory.IsOpen() && offset + sizeof v <= kSize) std::memcpy(&v, m_memory.Data() + offset, sizeof v);
  return v;
}

std::string CServerStatsMap::ReadText(size_t offset, size_t capacity) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_memory.IsOpen() || offset + capacity > kSize) return {};
  const char* field = reinterpret_cast<const char*>(m_memory.Data() + offset);
  // A field without a zero byte yields exactly `capacity` bytes. They stay in Windows-1252.
  return std::string(field, strnlen(field, capacity));
}

}  // namespace halyard
