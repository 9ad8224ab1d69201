#pragma once
// The records of the database logs: one TRANSFERLOGS row per finished file transfer, and the
// figures of a session that its logout adds to the account's totals and writes as a USERLOGS
// row. The operations are members of CFTPServer (db_logs.cpp).
#include <cstdint>
#include <string>

#include "halyard/accounts/ftp_user_data.h"
#include "halyard/engine/engine_base.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/com/variant.h"

namespace halyard {

class CFTPUser;

// One finished transfer, as its TRANSFERLOGS row keeps it.
struct CTransferRecord {
  platform::com::Variant accountID;
  std::wstring fileName;
  std::wstring clientAddress;  // dotted
  int64_t kbTransferred = 0;   // file bytes / 1024
  int32_t kbPerSecond = 0;
  platform::com::Variant direction = platform::com::Variant(0);  // 1 upload, 0 download
  bool succeeded = false;                                        // completed with 226
  COleDateTimeValue startTime;
  COleDateTimeValue endTime;
  std::wstring sessionID;  // decimal
};

// What a session adds to its account when it ends. The user belongs to the session and outlives
// the call.
struct CLogoutRecord {
  CSocketAddress address;
  CFTPUser* user = nullptr;
  int64_t kbUploaded = 0;
  int64_t kbDownloaded = 0;
  int64_t filesUploaded = 0;
  int64_t filesDownloaded = 0;
  uint32_t maxDownloadRate = 0;  // KB/s
  uint32_t maxUploadRate = 0;
  COleDateTimeValue loginTime;
  std::wstring sessionID;
};

// The figures of the record that the account's stored totals receive.
CAccountDeltas DeltasOf(const CLogoutRecord& record);

// The database side of one logout (the account's totals and the USERLOGS row), written by the
// logout worker when the session ends on an I/O thread. It carries its own copy of what it writes
// of the user (CSavedAccount): the session may be gone by the time it is written.
struct CLogoutWrite;

// The worker of the logout pool (1 thread).
class CLogoutWorker {
 public:
  using RequestType = CLogoutWrite*;
  bool Initialize(void*) { return true; }
  void Execute(RequestType write, void* server, void*);
  void Terminate(void*) {}
};

}  // namespace halyard
