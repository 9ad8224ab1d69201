#pragma once
// The exception discipline of the runtime's worker entries, wait callbacks and collectors: the
// body runs under the fault translator and nothing leaves it. Socket exceptions and other
// exceptions give a catch line in the server log; faults give the line with the stack trace in
// the server log (unless the site reports to the event log only) and event 123.
#include "keelson/runtime/net/blocking_socket.h"
#include "keelson/runtime/core/se_exception.h"

struct CWorkerSite {
  const wchar_t* name;
  const wchar_t* socketTag;  // null: socket exceptions are caught as other exceptions
  const wchar_t* seTag;
  const wchar_t* otherTag;  // null: other exceptions are not expected (caught with the fault tag)
  unsigned seFlags = kCatchTestsStopEvent;
};

// True when the body ended normally.
template <typename F>
bool RunWorkerEntry(const CWorkerSite& site, F&& body) {
  const CatchSite guarded{site.name, site.seTag, site.otherTag, site.seFlags};
  const wchar_t* socketTag = site.socketTag ? site.socketTag : site.otherTag ? site.otherTag : site.seTag;
  return RunSocketGuarded<CBlockingSocketException>(guarded, socketTag, std::forward<F>(body));
}
