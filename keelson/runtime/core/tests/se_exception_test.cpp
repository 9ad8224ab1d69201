/*
 * Raises real faults and builds exceptions by hand, then compares what the guard and report
 * functions write to the server log and the event file with the expected text. The tests that read
 * those outputs make a ScratchHome first and look only at what was written during its life. The
 * stop event is shared by the whole process, so a test that installs one puts null back before it
 * ends.
 */
#include "keelson/runtime/core/se_exception.h"

#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <thread>

#include "keelson/runtime/codec/deflate_context.h"
#include "keelson/runtime/tests/runtime_test_support.h"
#include "platform/text/encoding.h"
#include "platform/threading/fault_report.h"
#include "platform/eventlog/eventlog.h"
#include "platform/threading/event.h"

using namespace runtime_test;

// Kept out of line so that the function has a frame of its own, whose name the test looks for in
// the stack trace. The sanitizer is switched off so that the null read reaches the processor and
// faults there, and volatile keeps the read from being dropped.
__attribute__((noinline, no_sanitize("undefined"))) int SeTestReadNull(volatile int* p) { return *p; }
__attribute__((noinline, no_sanitize("undefined"))) int SeTestDivide(int a, int b) {
  // The volatile copies keep the compiler from working out or removing the division, so it is
  // carried out at run time.
  volatile int x = a, y = b;
  return x / y;
}

namespace {

TEST(SeException, FaultInGuardedScopeGivesOneCatchLineAndOneEvent) {
  struct Case {
    const char* name;
    const wchar_t* codeText;
    const wchar_t* function;
    void (*fault)();
  } cases[] = {
      {"null read", L"Exception ACCESS_VIOLATION (0xc0000005) at address 0x", L"SeTestReadNull",
       [] { SeTestReadNull(nullptr); }},
      {"division by zero", L"Exception INT_DIVIDE_BY_ZERO (0xc0000094) at address 0x", L"SeTestDivide",
       [] { SeTestDivide(1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto stop = std::make_shared<platform::threading::Event>(true, false);
    // The event is installed unset, so the first fault is reported in full.
    SetRuntimeStopEvent(stop);
    // A fault is reported with the first of the two ids. The second goes with other exceptions, as
    // the CSite::Run case further down shows with BBBB1111.
    const CatchSite site{L"CTest::Worker", L"0123ABCD-4567", L"89EF0123"};
    EXPECT_FALSE(RunGuarded(site, c.fault));

    const std::wstring log = ServerLogText();
    const size_t at = log.find(L" Function(CTest::Worker:0123ABCD-4567) - ");
    ASSERT_NE(at, std::wstring::npos) << platform::text::ToUtf8(log);
    // The marker is 26 characters long with its line break, so the text kept starts right after
    // the last header and runs to the end of the log, stack trace included.
    std::wstring line = log.substr(log.rfind(L"#identity: F7E4978C-8CD0\r\n") + 26);
    // The time differs from run to run, so only its shape is checked, with the two spaces before
    // the word Function.
    EXPECT_TRUE(std::regex_search(
        platform::text::ToUtf8(line),
        std::regex("^[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\(\\d\\d:\\d\\d:\\d\\d\\) -  Function")));
    // The expected text stops after 0x because the address of the faulting instruction is not
    // known beforehand.
    EXPECT_NE(line.find(std::wstring(c.codeText)), std::wstring::npos);
    EXPECT_NE(line.find(L".\r\n\r\nSTACK TRACE:\r\n  Frame     Code      address\r\n  "), std::wstring::npos);
    EXPECT_NE(line.find(c.function), std::wstring::npos);
    EXPECT_EQ(CountOf(log, L"Function("), 1u);

    // The same line, as the one string of event 123.
    const std::string events = ReadAll(home.Events());
    const std::wstring one[] = {line};
    // The whole file is compared, so a second event would fail the test as well.
    EXPECT_EQ(events, platform::eventlog::CaptureLine(1, 2, 123, L"Orvik FTP Service", one) + "\n");

    // Once the service stops, the same fault writes nothing anywhere.
    stop->Set();
    EXPECT_FALSE(RunGuarded(site, c.fault));
    EXPECT_EQ(ServerLogText(), log);
    EXPECT_EQ(ReadAll(home.Events()), events);
    SetRuntimeStopEvent(nullptr);
  }
}

TEST(SeException, CaughtByReferenceOnAnyThreadAndNested) {
  // Runs on a new thread, which has only the guards it installs itself.
  std::thread t([] {
    CSeTranslatorInstaller outer;
    uint32_t code = 0;
    try {
      // This guard ends while the exception unwinds, before the handler body runs, so from there
      // on only the outer guard is in place.
      CSeTranslatorInstaller inner;
      SeTestReadNull(nullptr);
    } catch (const CSeException& e) {
      code = e.GetSeCode();
      // The trace starts at the faulting instruction itself, not at the code that handled the
      // fault.
      EXPECT_EQ(e.GetFault().frames[0].pc, e.GetFaultAddress());
    }
    EXPECT_EQ(code, 0xC0000005u);
    // The outer guard is still installed after the inner one ended.
    EXPECT_THROW(SeTestDivide(3, 0), CSeException);
  });
  t.join();
}

TEST(SeException, TextsAndMessageBuffer) {
  CSeException unknown(0x12345678u);
  EXPECT_EQ(unknown.GetErrorText(), L"Unknown exception.");
  platform::crash::FaultInfo f;
  // The address is printed with at least eight digits, so 0x401000 becomes 0x00401000.
  f.address = 0x401000;
  CSeException av(0xC0000005u, &f);
  const std::wstring text = L"Exception ACCESS_VIOLATION (0xc0000005) at address 0x00401000.";
  EXPECT_EQ(av.GetErrorText(), text);
  EXPECT_EQ(av.GetErrorMessage(), text);
  // One place more than the text, for the terminator. The filling of x shows that the call writes
  // the terminator itself: without it the text read back would end in an x.
  std::wstring buf(text.size() + 1, L'x');
  // Starts at a value other than zero, so the zero expected later must come from the call.
  unsigned help = 7;
  EXPECT_TRUE(av.GetErrorMessage(buf.data(), static_cast<unsigned>(buf.size()), &help));
  EXPECT_EQ(std::wstring(buf.c_str()), text);
  EXPECT_EQ(help, 0u);
  // A buffer exactly as long as the text has no room for the terminator.
  EXPECT_FALSE(av.GetErrorMessage(buf.data(), static_cast<unsigned>(text.size()), nullptr));
  // The buffer still held the full text from the call before, so a refused call empties it and
  // does not leave old text behind.
  EXPECT_EQ(buf[0], L'\0');
}

TEST(SeException, EventOnlyAndTraceLessSites) {
  ScratchHome home;
  // Built without fault details, so the address in the text is all zeros.
  CSeException e(0xC0000094u);
  EXPECT_TRUE(ReportSeException(e, L"CSite::Collect", L"22B16FFB-82B7",
                                kCatchTestsStopEvent | kCatchEventLogOnly | kCatchNoStackTrace, L"STEP"));
  EXPECT_EQ(CountOf(ServerLogText(), L"Function("), 0u);
  const std::string events = ReadAll(home.Events());
  // In the event file the line break stands as escaped characters, and a real newline ends the
  // event. Both follow the address directly, which shows that no stack trace was added. STEP
  // appears as a third part after the id.
  EXPECT_NE(events.find(" Function(CSite::Collect:22B16FFB-82B7:STEP) - Exception INT_DIVIDE_BY_ZERO (0xc0000094) at "
                        "address 0x00000000.\\r\\n\n"),
            std::string::npos)
      << events;
  // Other exceptions give a line with their message and no event.
  EXPECT_FALSE(
      RunGuarded(CatchSite{L"CSite::Run", L"AAAA0000", L"BBBB1111"}, [] { throw std::runtime_error("bad thing"); }));
  EXPECT_NE(ServerLogText().find(L" Function(CSite::Run:BBBB1111) - bad thing\r\n"), std::wstring::npos);
  EXPECT_EQ(ReadAll(home.Events()), events);
}

TEST(SeException, WhatTheStopEventSilences) {
  struct Case {
    const char* what;
    unsigned flags;
    bool stopping;
    bool line;
    bool event;
  } cases[] = {
      {"tests the stop event, running", kCatchTestsStopEvent, false, true, true},
      {"tests the stop event, stopping", kCatchTestsStopEvent, true, false, false},
      {"silences the event, running", kCatchStopSilencesEvent, false, true, true},
      {"silences the event, stopping", kCatchStopSilencesEvent, true, true, false},
      {"no test, stopping", kCatchDefault, true, true, true},
  };
  for (const auto& c : cases) {
    ScratchHome home;
    auto stop = std::make_shared<platform::threading::Event>(true, c.stopping);
    SetRuntimeStopEvent(stop);
    CSeException e(0xC0000005u);
    // The answer is true when at least one of the two outputs was written: with the event silenced
    // while stopping, the line alone still gives true.
    EXPECT_EQ(ReportSeException(e, L"CSite::Run", L"707BA1E2", c.flags), c.line || c.event) << c.what;
    EXPECT_EQ(CountOf(ServerLogText(), L"Function(CSite::Run:707BA1E2)"), c.line ? 1u : 0u) << c.what;
    EXPECT_EQ(ReadAll(home.Events()).find("Function(CSite::Run:707BA1E2)") != std::string::npos, c.event) << c.what;
    SetRuntimeStopEvent(nullptr);
  }
}

}  // namespace

namespace {

// A runtime exception of any kind is a std::exception, so a ladder that ends in std::exception
// catches it, and what() carries the message.
TEST(SeException, RuntimeExceptionsAreStandardExceptions) {
  // The CSeException clause has to come first, because the std::exception clause would take that
  // type too. The word escaped is left over when neither clause matches.
  auto ladder = [](auto&& thrower) {
    std::string caughtAs = "escaped";
    try {
      try {
        thrower();
      } catch (const CSeException&) {
        caughtAs = "se";
      } catch (const std::exception& e) {
        caughtAs = std::string("std:") + e.what();
      }
    } catch (...) {
    }
    return caughtAs;
  };
  // The message of this exception is empty, so only the prefix remains.
  EXPECT_EQ(ladder([] { throw CZLIBException(-3); }), "std:");
  EXPECT_EQ(ladder([] { throw CSeException(0xC0000005u); }), "se");
  const CSeException fault(0xC0000094u);
  const std::exception& asStandard = fault;
  // The wide error text comes back unchanged from the UTF-8 bytes of what(), read here through the
  // base class.
  EXPECT_EQ(platform::text::FromUtf8(asStandard.what()), fault.GetErrorText());
}

}  // namespace

namespace {

// What a platform thread's last catch takes is written as a catch line of this system.
TEST(SeException, PlatformLastCatchWritesACatchLine) {
  ScratchHome home;
  try {
    throw std::runtime_error("no start-up resources");
  } catch (...) {
    // The call is given no exception, so it has to be made inside the handler, while the exception
    // is still the current one.
    platform::threading::ReportCurrentFault(L"WorkerPool::Run", L"6B0E1F52");
  }
  EXPECT_NE(ServerLogText().find(L" Function(WorkerPool::Run:6B0E1F52) - no start-up resources\r\n"),
            std::wstring::npos)
      << platform::text::ToUtf8(ServerLogText());
}

}  // namespace
