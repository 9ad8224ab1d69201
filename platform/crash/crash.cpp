#include "platform/crash/crash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "platform/text/text.h"

namespace platform::crash {
namespace {

// SIGABRT comes from abort(), and so from std::terminate (an exception that left a thread); the
// other four from the processor or from kill(2).
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackSize = 256 * 1024;

struct sigaction g_previous[kSignalCount];
// The thread that reports the crash; 0 while none does.
std::atomic<pid_t> g_reporter{0};
std::once_flag g_installOnce;
std::atomic<UnhandledHandler> g_unhandled{nullptr};

std::atomic<bool> g_installed{false};

// Read on every guarded scope: plain data, so an access costs no more than the thread's TLS
// lookup (no initialisation or destructor registration to check).
struct ThreadState {
  Translator translator = nullptr;
  bool altStackChecked = false;
};
thread_local ThreadState tl_state;

// The alternate signal stack of a thread, removed and freed when the thread ends. Mapped on its
// own rather than taken from the heap: it stays untouched (and takes no memory) until a fault
// runs on it, where a heap block would often be pages a load used before, kept resident for the
// thread's life and holding the heap's free space around it.
struct AltStack {
  void* mem = nullptr;
  bool checked = false;
  ~AltStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem, kAltStackSize);
  }
  void Ensure() {
    if (checked) return;
    checked = true;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackSize)
      return;  // someone (a sanitizer, the host) gave this thread one already
    void* block = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = block;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(block, kAltStackSize);
      return;
    }
    mem = block;
  }
};
thread_local AltStack tl_altStack;

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

uint32_t CodeOf(int sig, const siginfo_t* si, uintptr_t sp) {
  switch (sig) {
    case SIGSEGV: {
      const auto a = reinterpret_cast<uintptr_t>(si->si_addr);
      // A touch just below the stack pointer is the stack running into its guard page.
      if (a && a + 65536 >= sp && a <= sp + 256) return kStackOverflow;
      return kAccessViolation;
    }
    case SIGABRT: return kFatalAppExit;
    case SIGBUS: return si->si_code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGILL: return si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? kPrivInstruction : kIllegalInstruction;
    case SIGFPE:
      switch (si->si_code) {
        case FPE_INTDIV: return kIntDivideByZero;
        case FPE_INTOVF: return kIntOverflow;
        case FPE_FLTDIV: return kFltDivideByZero;
        case FPE_FLTOVF: return kFltOverflow;
        case FPE_FLTUND: return kFltUnderflow;
        case FPE_FLTRES: return kFltInexactResult;
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return kFltInvalidOperation;
      }
    default: return kAccessViolation;
  }
}

struct WalkState {
  Frame frames[kMaxFrames + 8];
  size_t count = 0;
};

_Unwind_Reason_Code WalkOne(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<WalkState*>(arg);
  if (w->count >= sizeof w->frames / sizeof w->frames[0]) return _URC_END_OF_STACK;
  int beforeInsn = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (!ip) return _URC_END_OF_STACK;
  // A return address points behind the call; step back into it, except for a signal frame
  // whose address is the faulting instruction itself.
  if (!beforeInsn && w->count) --ip;
  w->frames[w->count].pc = ip;
  w->frames[w->count].frame = _Unwind_GetCFA(ctx);
  ++w->count;
  return _URC_NO_REASON;
}

// Fills `f` from the current stack, starting at the first frame whose address is `from` (the
// faulting instruction) or, when none matches, after `skip` frames.
void Capture(FaultInfo& f, uintptr_t from, size_t skip) {
  WalkState w;
  _Unwind_Backtrace(WalkOne, &w);
  size_t start = skip < w.count ? skip : w.count;
  if (from) {
    for (size_t i = 0; i < w.count; ++i)
      if (w.frames[i].pc == from) {
        start = i;
        break;
      }
  }
  f.frameCount = 0;
  if (from && (start >= w.count || w.frames[start].pc != from)) {
    f.frames[f.frameCount++] = Frame{from, 0};
  }
  for (size_t i = start; i < w.count && f.frameCount < kMaxFrames; ++i) f.frames[f.frameCount++] = w.frames[i];
}

void Unhandled(int sig, siginfo_t* si, void* uc, const FaultInfo& info) {
  // One report per process: a fault inside the report itself goes straight on to the default
  // action, and another thread's fault waits for the report, whose end ends the process.
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t none = 0;
  if (g_reporter.compare_exchange_strong(none, self)) {
    if (UnhandledHandler h = g_unhandled.load()) h(info);
  } else if (none != self) {
    for (;;) pause();
  }
  const int idx = SignalIndex(sig);
  const struct sigaction& prev = g_previous[idx];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, si, uc);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
    return;
  }
  // The default action: a fault re-executes and ends the process; a sent signal is re-raised.
  signal(sig, SIG_DFL);
  if (si->si_code <= 0) raise(sig);
}

void Handler(int sig, siginfo_t* si, void* ucv) {
  const int savedErrno = errno;
  auto* uc = static_cast<ucontext_t*>(ucv);
  const bool synchronous = si->si_code > 0;  // raised by the processor, not sent
  FaultInfo info;
  info.signal = sig;
#if defined(__x86_64__)
  info.address = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  info.address = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  const auto sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  info.address = reinterpret_cast<uintptr_t>(si->si_addr);
  const uintptr_t sp = 0;
#endif
  info.dataAddress = reinterpret_cast<uintptr_t>(si->si_addr);
  info.code = CodeOf(sig, si, sp);
  const Translator t = tl_state.translator;
  Capture(info, info.address, 2);
  errno = savedErrno;
  // A signal that was sent (kill, abort) is no fault of the code it interrupted: never translated.
  if (synchronous && t) t(info);  // throws through the signal frame into the faulting code
  Unhandled(sig, si, ucv, info);
}

void InstallHandlers() {
  // Load the unwinder now: its first use may allocate, which a signal handler must not do.
  FaultInfo warm;
  Capture(warm, 0, 0);
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sigemptyset(&sa.sa_mask);
    // No deferral: the handler leaves by throwing, never through sigreturn, so the signal must
    // not stay blocked.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(kSignals[i], &sa, &g_previous[i]);
  }
}

void PutStr(int fd, const char* s) {
  ssize_t r = write(fd, s, std::strlen(s));
  (void)r;
}

void PutHex(int fd, uintptr_t v) {
  char buf[2 + 2 * sizeof v + 1];
  int n = 0;
  char digits[2 * sizeof v];
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v);
  int k = 0;
  buf[k++] = '0';
  buf[k++] = 'x';
  while (n) buf[k++] = digits[--n];
  buf[k] = 0;
  PutStr(fd, buf);
}

std::wstring Hex(uintptr_t v) { return platform::text::Format(L"%I64x", static_cast<unsigned long long>(v)); }

}  // namespace

namespace {

void EnsureHandlers() {
  if (g_installed.load(std::memory_order_acquire)) return;
  std::call_once(g_installOnce, InstallHandlers);
  g_installed.store(true, std::memory_order_release);
}

}  // namespace

Translator SetTranslator(Translator t) {
  EnsureHandlers();
  ThreadState& state = tl_state;
  if (t && !state.altStackChecked) {
    state.altStackChecked = true;
    tl_altStack.Ensure();
  }
  Translator prev = state.translator;
  state.translator = t;
  return prev;
}

Translator GetTranslator() { return tl_state.translator; }

void SetUnhandledHandler(UnhandledHandler h) {
  EnsureHandlers();
  g_unhandled.store(h);
}

void CaptureStack(FaultInfo& into) { Capture(into, 0, 2); }

std::wstring DescribeAddress(uintptr_t pc) {
  std::wstring out = Hex(pc);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += L' ';
    out += platform::text::FromUtf8(status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
    const uintptr_t off = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
    if (off) out += L"+" + Hex(off);
  } else {
    // 487: the address has no symbol.
    out += L" <NO NAME>+487";
    if (info.dli_fname && info.dli_fbase) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      out += L" [" + platform::text::FromUtf8(slash ? slash + 1 : info.dli_fname) + L"+" +
             Hex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)) + L"]";
    }
  }
  return out;
}

std::wstring DescribeFrames(const FaultInfo& f) {
  std::wstring out;
  for (size_t i = 0; i < f.frameCount && i < kMaxFrames; ++i)
    out += L"  " + Hex(f.frames[i].frame) + L"  " + DescribeAddress(f.frames[i].pc) + L"\r\n";
  return out;
}

void WriteFaultReport(int fd, const FaultInfo& f) {
  PutStr(fd, "signal ");
  PutHex(fd, static_cast<uintptr_t>(f.signal));
  PutStr(fd, " code ");
  PutHex(fd, f.code);
  PutStr(fd, " at ");
  PutHex(fd, f.address);
  PutStr(fd, " touching ");
  PutHex(fd, f.dataAddress);
  PutStr(fd, "\n");
  for (size_t i = 0; i < f.frameCount && i < kMaxFrames; ++i) {
    PutStr(fd, "  ");
    PutHex(fd, f.frames[i].frame);
    PutStr(fd, "  ");
    PutHex(fd, f.frames[i].pc);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(f.frames[i].pc), &info) && info.dli_fname) {
      PutStr(fd, " ");
      PutStr(fd, info.dli_fname);
      PutStr(fd, "+");
      PutHex(fd, f.frames[i].pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
      if (info.dli_sname) {
        PutStr(fd, " ");
        PutStr(fd, info.dli_sname);
      }
    }
    PutStr(fd, "\n");
  }
}

}  // namespace platform::crash
