#pragma once
// Processor faults as C++ exceptions. While a translator is installed on a thread, a synchronous
// fault signal of that thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL) calls the translator from the
// signal handler with a description of the fault; the translator throws, and the exception
// unwinds out of the faulting code (everything is built with -fnon-call-exceptions). Stack
// overflows are caught on a per-thread alternate signal stack. Faults of threads without a
// translator go to the unhandled-fault handler, if any, and then take the default action; so do
// these signals when they are sent (kill(2)) and SIGABRT (abort(), std::terminate).
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::crash {

// Windows-style fault codes, with the values the system prints.
inline constexpr uint32_t kDatatypeMisalignment = 0x80000002u;
inline constexpr uint32_t kAccessViolation = 0xC0000005u;
inline constexpr uint32_t kInPageError = 0xC0000006u;
inline constexpr uint32_t kIllegalInstruction = 0xC000001Du;
inline constexpr uint32_t kArrayBoundsExceeded = 0xC000008Cu;
inline constexpr uint32_t kFltDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kFltInexactResult = 0xC000008Fu;
inline constexpr uint32_t kFltInvalidOperation = 0xC0000090u;
inline constexpr uint32_t kFltOverflow = 0xC0000091u;
inline constexpr uint32_t kFltUnderflow = 0xC0000093u;
inline constexpr uint32_t kIntDivideByZero = 0xC0000094u;
inline constexpr uint32_t kIntOverflow = 0xC0000095u;
inline constexpr uint32_t kPrivInstruction = 0xC0000096u;
inline constexpr uint32_t kStackOverflow = 0xC00000FDu;
inline constexpr uint32_t kFatalAppExit = 0x40000015u;  // abort()

inline constexpr size_t kMaxFrames = 64;

// One stack frame: the code address and the frame's canonical frame address.
struct Frame {
  uintptr_t pc = 0;
  uintptr_t frame = 0;
};

// What a fault leaves behind. Plain data: it is built inside the signal handler.
struct FaultInfo {
  uint32_t code = 0;          // one of the codes above
  int signal = 0;             // the signal that carried it
  uintptr_t address = 0;      // the faulting instruction
  uintptr_t dataAddress = 0;  // the address touched, for memory faults
  size_t frameCount = 0;      // frames[0] is the faulting instruction
  Frame frames[kMaxFrames];
};

// Called in the signal handler of a faulting thread; expected to throw.
using Translator = void (*)(const FaultInfo&);

// Installs the calling thread's translator and answers the previous one (null when none). The
// first call in the process installs the signal handlers; the first non-null install on a thread
// gives it its alternate signal stack.
Translator SetTranslator(Translator t);
Translator GetTranslator();

// Called once per process for a fault on a thread without a translator, a sent fault signal or
// SIGABRT (a crash), before the default action runs (which ends the process). It runs in the
// signal handler: only async-signal-safe work.
using UnhandledHandler = void (*)(const FaultInfo&);
void SetUnhandledHandler(UnhandledHandler h);

// The current thread's stack, frames[0] being the caller of CaptureStack.
void CaptureStack(FaultInfo& into);

// The trace lines of a fault, each "  <frame>  <pc> <symbol>[+<offset>]\r\n" (hex without
// leading zeros), symbols demangled; an address without a symbol reads " <NO NAME>+<error>".
std::wstring DescribeFrames(const FaultInfo& f);
// One code address as "<pc> <symbol>[+<offset>]".
std::wstring DescribeAddress(uintptr_t pc);

// Writes the fault (signal, code, address, frames with their modules) to an open descriptor.
// Async-signal-safe, for crash dumps.
void WriteFaultReport(int fd, const FaultInfo& f);

}  // namespace platform::crash
