#pragma once
// The statistics map "VIVIZ-SERVER-DATA": 13392 bytes of shared memory in which the FTP service
// publishes its live figures and which the automation server reads without any lock. Texts are
// Windows-1252, zero-terminated and cut to their field; integers are 32-bit little-endian; dates
// OLE dates; bandwidths doubles in KB per second.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/shared_memory.h"

namespace keelson::serverdata {

inline constexpr const wchar_t* kName = L"VIVIZ-SERVER-DATA";
inline constexpr size_t kSize = 0x3450;

inline constexpr size_t kTextSize = 1024;       // each of the four texts at the start
inline constexpr size_t kListeningSize = 8192;  // the listening addresses

inline constexpr size_t kServerName = 0x0000;
inline constexpr size_t kVersion = 0x0400;
inline constexpr size_t kTimeZoneName = 0x0800;
inline constexpr size_t kProgramFolder = 0x0C00;  // with a trailing separator
inline constexpr size_t kReserved = 0x1000;       // 1024 bytes, all zero
inline constexpr size_t kListening = 0x1400;      // "%s:%d" per open listener, one blank between
inline constexpr size_t kOffline = 0x3400;        // 1 while no listener is open
inline constexpr size_t kClients = 0x3404;
inline constexpr size_t kFilesDown = 0x3408;
inline constexpr size_t kFilesUp = 0x340C;
inline constexpr size_t kKBDown = 0x3410;
inline constexpr size_t kKBUp = 0x3414;
inline constexpr size_t kActiveDownloads = 0x3418;
inline constexpr size_t kActiveUploads = 0x341C;
inline constexpr size_t kTimeZoneBias = 0x3420;
inline constexpr size_t kStartTime = 0x3424;  // OLE date
inline constexpr size_t kSiteOpen = 0x342C;   // 1 while the site is open
inline constexpr size_t kPeakDown = 0x3430;
inline constexpr size_t kPeakUp = 0x3438;
inline constexpr size_t kCurrentDown = 0x3440;
inline constexpr size_t kCurrentUp = 0x3448;

// A reader's view of the map; it never creates it.
class CServerDataReader {
 public:
  // Opens the map unless the view is open and still the one its name names; a map whose name
  // was removed or given to a new map (the service restarted) is opened again. True when open.
  bool Map();
  bool IsOpen() const { return m_view.IsOpen(); }

  // The fields of an open view (0 or "" past the map).
  int32_t Int(size_t offset) const;
  double Double(size_t offset) const;
  // A text field up to its terminating zero, at most `capacity` bytes.
  std::wstring Text(size_t offset, size_t capacity = kTextSize) const;

 private:
  platform::ipc::SharedMemory m_view;
};

// True when a running service holds the statistics map or the command mailbox under this
// process's names (a second service must not take them); `folder` is then the program folder that
// service published in its map, or "" when it tells none.
bool HeldByRunningService(std::wstring& folder);

}  // namespace keelson::serverdata
