#include "platform/crash/crash.h"
#include "platform/text/text.h"

#include <csignal>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace platform::crash;

struct Faulted {
  FaultInfo info;
};

static void ThrowFault(const FaultInfo& f) { throw Faulted{f}; }

// Outside any namespace and not inlined, so that the trace can name them.
__attribute__((noinline, no_sanitize("undefined"))) int CrashTestReadNull(volatile int* p) { return *p; }
__attribute__((noinline, no_sanitize("undefined"))) int CrashTestDivide(int a, int b) {
  volatile int x = a, y = b;
  return x / y;
}
__attribute__((noinline)) int CrashTestRecurse(int depth) {
  if (depth < 0) return 0;  // never: keeps the compiler from calling it endless
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return CrashTestRecurse(depth + 1) + pad[0];
}

namespace {

struct ScopedTranslator {
  Translator prev;
  explicit ScopedTranslator(Translator t) : prev(SetTranslator(t)) {}
  ~ScopedTranslator() { SetTranslator(prev); }
};

TEST(Crash, FaultsBecomeExceptionsWithCodeAndTrace) {
  struct Case {
    const char* name;
    uint32_t code;
    const wchar_t* function;
    int (*fault)();
  } cases[] = {
      {"null read", kAccessViolation, L"CrashTestReadNull", [] { return CrashTestReadNull(nullptr); }},
      {"integer division by zero", kIntDivideByZero, L"CrashTestDivide", [] { return CrashTestDivide(7, 0); }},
      {"stack overflow", kStackOverflow, L"CrashTestRecurse", [] { return CrashTestRecurse(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh thread, so the overflow has a small stack of its own to exhaust.
    std::thread t([&] {
      ScopedTranslator guard(ThrowFault);
      bool caught = false;
      try {
        c.fault();
      } catch (const Faulted& f) {
        caught = true;
        EXPECT_EQ(f.info.code, c.code);
        ASSERT_GT(f.info.frameCount, 1u);
        EXPECT_EQ(f.info.frames[0].pc, f.info.address);
        std::wstring trace = DescribeFrames(f.info);
        EXPECT_NE(trace.find(c.function), std::wstring::npos) << platform::text::ToUtf8(trace);
      }
      EXPECT_TRUE(caught);
      // The thread still works, and faults again after the first one.
      if (c.code == kAccessViolation) {
        EXPECT_THROW(CrashTestReadNull(nullptr), Faulted);
      }
    });
    t.join();
  }
}

TEST(Crash, NestedTranslatorsRestoreThePreviousOne) {
  EXPECT_EQ(GetTranslator(), nullptr);
  {
    ScopedTranslator outer(ThrowFault);
    {
      ScopedTranslator inner(nullptr);
      EXPECT_EQ(GetTranslator(), nullptr);
    }
    EXPECT_EQ(GetTranslator(), &ThrowFault);
  }
  EXPECT_EQ(GetTranslator(), nullptr);
}

void WriteReportToStderr(const FaultInfo& f) { WriteFaultReport(2, f); }

TEST(CrashDeathTest, AFaultWithoutTranslatorReportsAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUnhandledHandler(WriteReportToStderr);
        CrashTestReadNull(nullptr);
      },
      // Killed by the signal; under a sanitizer its own fault report ends the process instead.
      [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); },
      "code 0xc0000005 at 0x[0-9a-f]+ touching 0x0");
}

TEST(CrashDeathTest, AnExceptionEscapingAThreadReportsBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUnhandledHandler(WriteReportToStderr);
        // std::terminate, then abort().
        std::thread([] { throw 42; }).join();
      },
      [](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }, "signal 0x6 code 0x40000015");
}

TEST(CrashDeathTest, ASentFaultSignalReportsAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUnhandledHandler(WriteReportToStderr);
        // Sent, not raised by the processor: even a guarded thread does not take it as its fault.
        SetTranslator(ThrowFault);
        kill(getpid(), SIGSEGV);
        pause();
      },
      // Under a sanitizer its own report follows and ends the process.
      [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
      },
      "^signal 0xb code 0xc0000005[^\n]*\n(  [^\n]*\n)*");
}

}  // namespace
