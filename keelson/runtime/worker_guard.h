#pragma once
// The exception discipline of the runtime's worker entries, wait callbacks and collectors: the
// body runs under the fault translator and nothing leaves it. Socket exceptions and other
// exceptions give a catch line in the server log; faults give the line with the stack trace in
// the server log (unless the site reports to the event log only) and event 123.
#include <exception>
#include <string>

#include "keelson/runtime/blocking_socket.h"
#include "keelson/runtime/se_exception.h"

struct CWorkerSite {
  const wchar_t* name;
  const wchar_t* socketTag;  // null: socket exceptions are caught as other exceptions
  const wchar_t* seTag;
  const wchar_t* otherTag;   // null: other exceptions are not expected (caught with the fault tag)
  unsigned seFlags = kCatchTestsStopEvent;
};

// True when the body ended normally.
template <typename F>
bool RunWorkerEntry(const CWorkerSite& site, F&& body) {
  const wchar_t* other = site.otherTag ? site.otherTag : site.seTag;
  try {
    CSeTranslatorInstaller translator;
    std::forward<F>(body)();
    return true;
  } catch (CBlockingSocketException& e) {
    WriteCatchLine(site.name, site.socketTag ? site.socketTag : other, e.GetErrorString());
  } catch (const CSeException& e) {
    ReportSeException(e, site.name, site.seTag, site.seFlags);
  } catch (const CException& e) {
    WriteCatchLine(site.name, other, e.GetErrorMessage());
  } catch (const std::exception& e) {
    WriteCatchLine(site.name, other, WhatText(e));
  } catch (...) {
    WriteCatchLine(site.name, other, L"Unknown exception.");
  }
  return false;
}
