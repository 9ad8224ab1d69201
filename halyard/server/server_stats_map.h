#pragma once
// The service's writing of the statistics map "VIVIZ-SERVER-DATA", laid out as its readers read
// it. Every write and the unmapping hold the map's own lock, so nothing is written after the
// view is gone; the server's state and rate locks order the writes of one update.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "keelson/runtime/shared/server_data_map.h"
#include "platform/ipc/shared_memory.h"

namespace halyard {

class CServerStatsMap {
 public:
  // The layout is the one the readers use.
  static constexpr const wchar_t* kName = keelson::serverdata::kName;
  static constexpr size_t kSize = keelson::serverdata::kSize;
  static constexpr size_t kServerName = keelson::serverdata::kServerName;
  static constexpr size_t kVersion = keelson::serverdata::kVersion;
  static constexpr size_t kTimeZoneName = keelson::serverdata::kTimeZoneName;
  static constexpr size_t kProgramFolder = keelson::serverdata::kProgramFolder;
  static constexpr size_t kListening = keelson::serverdata::kListening;
  static constexpr size_t kOffline = keelson::serverdata::kOffline;
  static constexpr size_t kClients = keelson::serverdata::kClients;
  static constexpr size_t kFilesDown = keelson::serverdata::kFilesDown;
  static constexpr size_t kFilesUp = keelson::serverdata::kFilesUp;
  static constexpr size_t kKBDown = keelson::serverdata::kKBDown;
  static constexpr size_t kKBUp = keelson::serverdata::kKBUp;
  static constexpr size_t kActiveDownloads = keelson::serverdata::kActiveDownloads;
  static constexpr size_t kActiveUploads = keelson::serverdata::kActiveUploads;
  static constexpr size_t kTimeZoneBias = keelson::serverdata::kTimeZoneBias;
  static constexpr size_t kStartTime = keelson::serverdata::kStartTime;
  static constexpr size_t kSiteOpen = keelson::serverdata::kSiteOpen;
  static constexpr size_t kPeakDown = keelson::serverdata::kPeakDown;
  static constexpr size_t kPeakUp = keelson::serverdata::kPeakUp;
  static constexpr size_t kCurrentDown = keelson::serverdata::kCurrentDown;
  static constexpr size_t kCurrentUp = keelson::serverdata::kCurrentUp;
  static constexpr size_t kTextSize = keelson::serverdata::kTextSize;
  static constexpr size_t kListeningSize = keelson::serverdata::kListeningSize;

  CServerStatsMap() = default;
  ~CServerStatsMap() { Close(); }
  CServerStatsMap(const CServerStatsMap&) = delete;
  CServerStatsMap& operator=(const CServerStatsMap&) = delete;

  // Creates the named map, zero-filled, mode 0660 (one left behind by a service that ended is
  // replaced; a running service's is never taken). False when it cannot be made: the server
  // then runs without it and every write is skipped.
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
