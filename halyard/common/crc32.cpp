/*
 * Computes CRC-32 through a 256-entry table and carries the unfinished state between runs in a
 * 4-byte file. Update feeds the running value, Final inverts it and sets the uninverted one aside,
 * and SaveToFile writes that copy for LoadFromFile to resume from. SaveToFile therefore belongs
 * after Final.
 */
#include "halyard/common/crc32.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/text/text.h"

namespace halyard {

CCRC32::CCRC32() : m_table(new uint32_t[256]) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight steps of the bit-reversed polynomial, lowest bit first, so that Update can handle a
    // whole byte with one lookup.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    m_table[i] = c;
  }
}

CCRC32::~CCRC32() = default;

void CCRC32::Update(const void* bytes, long length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (long i = 0; i < length; ++i) m_running = (m_running >> 8) ^ m_table[(m_running ^ p[i]) & 0xFF];
}

uint32_t CCRC32::Final() {
  // The copy must be taken before the inversion, because resuming needs the uninverted value.
  m_lastFinal = m_running;
  m_running = ~m_running;
  return m_running;
}

bool CCRC32::SaveToFile(const std::wstring& path) const {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(platform::text::ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const unsigned char b[4] = {static_cast<unsigned char>(m_lastFinal), static_cast<unsigned char>(m_lastFinal >> 8),
                              static_cast<unsigned char>(m_lastFinal >> 16),
                              static_cast<unsigned char>(m_lastFinal >> 24)};
  bool saved = ::write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
  // close can report a write error that write itself did not.
  if (::close(fd) != 0) saved = false;
  return saved;
}

void CCRC32::LoadFromFile(const std::wstring& path) {
  int fd = ::open(platform::text::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char b[4];
  // A file shorter than 4 bytes leaves the running value unchanged.
  if (::read(fd, b, sizeof b) == 4)
    m_running = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                static_cast<uint32_t>(b[3]) << 24;
  ::close(fd);
}

}  // namespace halyard
