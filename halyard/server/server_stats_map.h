#pragma once
// The statistics map "VIVIZ-SERVER-DATA": 13392 bytes of shared memory that the service writes
// and the automation server reads. Texts are ANSI (Windows-1252), zero-terminated and cut to
// their field; integers are 32-bit little-endian; dates OLE dates; bandwidths doubles in KB/s.
// Every write and the unmapping hold the map's own lock, so nothing is written after the view
// is gone; the server's state and rate locks order the writes of one update.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ipc/shared_memory.h"

namespace halyard {

class CServerStatsMap {
 public:
  static constexpr const wchar_t* kName = L"VIVIZ-SERVER-DATA";
  static constexpr size_t kSize = 0x3450;

  // Byte offsets of the layout.
  static constexpr size_t kServerName = 0x0000;     // 1024 text
  static constexpr size_t kVersion = 0x0400;        // 1024 text
  static constexpr size_t kTimeZoneName = 0x0800;   // 1024 text
  static constexpr size_t kProgramFolder = 0x0C00;  // 1024 text
  static constexpr size_t kListening = 0x1400;      // 8192 text
  static constexpr size_t kOffline = 0x3400;        // 1 while no listener is open
  static constexpr size_t kClients = 0x3404;
  static constexpr size_t kFilesDown = 0x3408;
  static constexpr size_t kFilesUp = 0x340C;
  static constexpr size_t kKBDown = 0x3410;
  static constexpr size_t kKBUp = 0x3414;
  static constexpr size_t kActiveDownloads = 0x3418;
  static constexpr size_t kActiveUploads = 0x341C;
  static constexpr size_t kTimeZoneBias = 0x3420;
  static constexpr size_t kStartTime = 0x3424;  // OLE date
  static constexpr size_t kSiteOpen = 0x342C;   // 1 while the site is open
  static constexpr size_t kPeakDown = 0x3430;
  static constexpr size_t kPeakUp = 0x3438;
  static constexpr size_t kCurrentDown = 0x3440;
  static constexpr size_t kCurrentUp = 0x3448;

  CServerStatsMap() = default;
  ~CServerStatsMap() { Close(); }
  CServerStatsMap(const CServerStatsMap&) = delete;
  CServerStatsMap& operator=(const CServerStatsMap&) = delete;

  // Creates (or takes over) the named map, zero-filled, mode 0660. False when it cannot be
  // made: the server then runs without it and every write is skipped.
  bool Create(const std::wstring& name = kName);
  bool IsOpen();
  // Writes 1 at the offline flag, unmaps the view and removes the name.
  void Close();

  void WriteInt(size_t offset, int32_t value);
  void WriteDouble(size_t offset, double value);
  // Cut to `capacity` - 1 bytes and zero-terminated.
  void WriteText(size_t offset, size_t capacity, const std::wstring& text);
  // The low 32 bits of a 64-bit counter.
  void WriteLow32(size_t offset, int64_t value) {
    WriteInt(offset, static_cast<int32_t>(static_cast<uint64_t>(value)));
  }

  // Reads, for tests and diagnostics; 0 / empty without a view.
  int32_t ReadInt(size_t offset);
  double ReadDouble(size_t offset);
  std::string ReadText(size_t offset, size_t capacity);

 private:
  std::mutex m_lock;
  platform::ipc::SharedMemory m_memory;
};

}  // namespace halyard
