#include "keelson/runtime/async/socket_wait_core.h"

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/net/socket_core.h"

namespace {

// Takes the wait out of a finished record: the record is kept for some seconds after its
// release, and its wait would keep the watched socket's state (and a fired wait's entry in it)
// that long as well.
platform::io::WaitHandle TakeWait(CSocketWaitCore* record) {
  std::lock_guard<std::mutex> lock(record->waitLock);
  platform::io::WaitHandle wait = std::move(record->wait);
  record->wait = {};
  return wait;
}

// Finishes a wait on the side that claimed it, once.
void Finish(const CSocketWaitPolicy& policy, CSocketWaitCore* record) {
  TakeWait(record).Cancel(false);  // it has fired: only taken off its socket's list
  policy.clearSlot(record);
  policy.release(record);
  policy.lowerCount(record);
}

void Deliver(const CSocketWaitPolicy& policy, CSocketWaitCore* record) {
  const CSocketWaitMarks& m = policy.marks[record->kind];
  const wchar_t* mark = m.before;
  // A fault in the handler ends the owner's deliveries; whatever the handler throws, the wait is
  // still finished by the caller, so that the owner's wait count returns.
  try {
    CSeTranslatorInstaller translator;
    const bool timedOut = record->timedOut.load();
    mark = m.during;
    policy.deliver(record, timedOut);
    mark = m.after;
  } catch (const CSeException& e) {
    ReportSeException(e, policy.workerName, m.faultTag, kCatchDefault, mark);
    policy.ownerFaulted(record);
  } catch (CSocketExceptionBase& e) {
    WriteCatchLine(policy.workerName, policy.socketTag, e.GetErrorString());
  } catch (const CException& e) {
    WriteCatchLine(policy.workerName, policy.otherTag, e.GetErrorMessage());
  } catch (const std::exception& e) {
    WriteCatchLine(policy.workerName, policy.otherTag, WhatText(e));
  } catch (...) {
    WriteCatchLine(policy.workerName, policy.otherTag, L"Unknown exception.");
  }
}

}  // namespace

bool ArmSocketWait(CSocketWaitCore* record, platform::io::Socket* on, uint32_t events, uint32_t timeoutMs,
                   platform::io::WaitCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(record->waitLock);
  if (record->state.load() == CSocketWaitCore::kListed)
    record->wait = on ? on->Register(events, timeoutMs, callback, context)
                      : platform::io::Socket::RegisterTimeout(timeoutMs, callback, context);
  return static_cast<bool>(record->wait);
}

void CancelSocketWait(const CSocketWaitPolicy& policy, CSocketWaitCore* record) {
  if (!record) return;
  // The one decision: a wait the worker has taken is finished by the worker.
  if (!record->Claim(CSocketWaitCore::kCancelled)) return;
  // The owner forgets the record now: it is freed some seconds after this release, and a
  // reference still naming it then would hand freed memory to the owner's next clean-up.
  policy.clearSlot(record);
  platform::io::WaitHandle wait = TakeWait(record);
  wait.Cancel(true);  // through the record: the watched socket may be gone or replaced
  policy.release(record);
  policy.lowerCount(record);
}

void PostSocketWait(const CSocketWaitPolicy& policy, CSocketWaitCore* record, bool timedOut) {
  RunGuarded(CatchSite{policy.callbackName, policy.callbackTag, nullptr, kCatchDefault}, [&] {
    record->timedOut = timedOut;
    if (policy.post(record)) return;
    if (record->Claim(CSocketWaitCore::kTaken)) Finish(policy, record);
  });
}

void ExecuteSocketWait(const CSocketWaitPolicy& policy, CSocketWaitCore* record) {
  if (policy.stopping && policy.stopping()) return;
  RunSocketGuarded<CSocketExceptionBase>(
      CatchSite{policy.workerName, policy.seTag, policy.otherTag, policy.seFlags}, policy.socketTag, [&] {
        if (!record) return;
        if (policy.listed && !policy.listed(record)) {
          WriteCatchLine(policy.workerName, policy.invalidTag, L"request object is invalid");
          return;
        }
        if (!record->Claim(CSocketWaitCore::kTaken)) return;  // the owner cancelled it
        if (record->kind < 0 || record->kind >= policy.kinds) {
          policy.release(record);
          return;
        }
        policy.clearSlot(record);
        if (policy.ownerLive(record)) Deliver(policy, record);
        Finish(policy, record);
      });
}
