#include "bowsprit/objects/service_control.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/service/service.h"

namespace bowsprit {

namespace com = platform::com;
namespace svc = platform::service;

namespace {

// A start counts as stalled only after this long without a new check point, however small the
// wait hint: the FTP service reports a hint of 0 and raises its check point about once a second.
constexpr uint32_t kMinimumStallMs = 5000;

uint64_t TickMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

CServiceControl::CServiceControl(std::string key) : m_key(std::move(key)) {
  svc::ServiceConfig config;
  m_hasService = svc::QueryServiceConfig(m_key, config) == svc::kErrorSuccess;
}

uint32_t CServiceControl::GetServiceState() const {
  if (!m_hasService) return 0;
  svc::ServiceStatus status;
  if (svc::QueryServiceStatus(m_key, status) != svc::kErrorSuccess) return 0;
  return status.currentState;
}

com::HRESULT CServiceControl::ServiceStatus(int32_t& state) const {
  state = static_cast<int32_t>(GetServiceState());
  return state == 0 ? com::S_FALSE : com::S_OK;
}

com::HRESULT CServiceControl::StartServiceW() const {
  if (!m_hasService) return com::S_FALSE;
  if (const uint32_t e = svc::StartService(m_key))
    return e == svc::kErrorServiceAlreadyRunning ? com::S_OK : com::S_FALSE;

  svc::ServiceStatus status;
  if (svc::QueryServiceStatus(m_key, status) != svc::kErrorSuccess) return com::S_FALSE;
  uint64_t startTick = TickMs();
  uint32_t lastCheckPoint = status.checkPoint;
  while (status.currentState == svc::kStartPending) {
    const uint32_t waitMs = std::clamp<uint32_t>(status.waitHint / 10, 1000, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    if (svc::QueryServiceStatus(m_key, status) != svc::kErrorSuccess) break;
    if (status.checkPoint > lastCheckPoint) {
      lastCheckPoint = status.checkPoint;
      startTick = TickMs();
      continue;
    }
    if (TickMs() - startTick > std::max(status.waitHint, kMinimumStallMs)) break;
  }
  return status.currentState == svc::kRunning ? com::S_OK : com::S_FALSE;
}

com::HRESULT CServiceControl::StopService() const {
  if (!m_hasService) return com::S_FALSE;
  // Neither the outcome nor the handler is waited for (the FTP service's handler runs its whole
  // stop): a stopped service or a refused control still answers S_OK.
  svc::ServiceStatus status;
  svc::ControlService(m_key, svc::kControlStop, status, 0);
  return com::S_OK;
}

}  // namespace bowsprit
