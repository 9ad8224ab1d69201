#pragma once
// The server object's control of the FTP service "VIVIZ-RELEASE" through the service registry:
// its state, a start that waits while the service reports its progress, and a stop.
#include <cstdint>
#include <string>

#include "platform/com/variant.h"

namespace bowsprit {

class CServiceControl {
 public:
  // Looks the service up once: a service registered later is seen only by a new object.
  explicit CServiceControl(std::string key = "VIVIZ-RELEASE");

  // The service's current state (1 STOPPED .. 7 PAUSED); 0 without the service or when its
  // status cannot be read.
  uint32_t GetServiceState() const;

  // S_OK with the state, S_FALSE with 0.
  platform::com::HRESULT ServiceStatus(int32_t& state) const;
  // Starts the service and waits while it reports START_PENDING; S_OK when it ends RUNNING (or
  // already ran), else S_FALSE.
  platform::com::HRESULT StartServiceW() const;
  // Sends the stop control without waiting for the stop; S_FALSE only without the service.
  platform::com::HRESULT StopService() const;

 private:
  std::string m_key;
  bool m_hasService = false;
};

}  // namespace bowsprit
