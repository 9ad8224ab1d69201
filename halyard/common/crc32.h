#pragma once
// CRC-32 (IEEE 802.3) that can be saved and resumed: after Final the uninverted value can be
// written to a file and later loaded as the running value of a new accumulator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace halyard {

class CCRC32 {
 public:
  CCRC32();
  ~CCRC32();
  CCRC32(const CCRC32&) = delete;
  CCRC32& operator=(const CCRC32&) = delete;

  void Update(const void* bytes, long length);
  // Keeps the running value as the last final value and answers its inverse, the checksum.
  uint32_t Final();
  // Writes the 4 bytes (little-endian) of the last final value to a new file. False when the file
  // could not be written whole and closed: the caller must not leave it to be trusted.
  [[nodiscard]] bool SaveToFile(const std::wstring& path) const;
  // Reads 4 bytes of an existing file into the running value; a missing file changes nothing.
  void LoadFromFile(const std::wstring& path);

  uint32_t Running() const { return m_running; }

 private:
  uint32_t m_lastFinal = 0;
  uint32_t m_running = 0xFFFFFFFFu;
  std::unique_ptr<uint32_t[]> m_table;
};

}  // namespace halyard
