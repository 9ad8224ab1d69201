/*
 * Runs JScript text in a Duktape heap and lets it use C++ host objects. Run, Call, HasFunction and
 * AddNamedObject do their engine work inside Impl::Protected, which makes the engine current on
 * its thread, arms the deadline and catches whatever is thrown. A host object enters the script as
 * a wrapper carrying an id; its member functions all lead to CallMember, which finds the object by
 * that id, converts the arguments with ToVariant, dispatches, and converts the result with
 * PushVariant. Duktape calls back into two checks that stop overdue work, and a process-wide flag,
 * lock and watch list let InterruptAllScripts reach every engine and waiting host object.
 */
#include "platform/script/script_engine.h"

#include <duktape.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/text/case.h"
#include "platform/text/encoding.h"

namespace platform::script {

using com::Variant;
using com::VariantArray;

namespace {

// Duktape's hidden symbols stay out of enumeration and of ordinary property names. The id is
// stored on wrappers and on their member functions, the name and kind on the functions only.
constexpr const char* kIdKey = DUK_HIDDEN_SYMBOL("id");
constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("name");
constexpr const char* kKindKey = DUK_HIDDEN_SYMBOL("kind");
// A member function that picks the method, or else the property get, when it is called.
constexpr int kAnyKind = 0;

// The engine's strings are UTF-8, with characters beyond the BMP sometimes as surrogate pairs of
// three bytes each (CESU-8): both read back as the one character.
std::wstring FromEngineText(const char* s, std::size_t n) {
  // The plain conversion is tried first, and the slower path runs only when it refuses the input.
  // There a malformed byte yields U+FFFD and decoding resumes one byte later, so bad input still
  // gives a text.
  std::wstring out;
  if (text::TryFromUtf8(std::string_view(s, n), out)) return out;
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  auto decode = [&](std::size_t& at) -> std::uint32_t {
    unsigned char c = p[at];
    // The lead byte tells how many continuation bytes follow, with -1 for a byte that cannot lead.
    // The next test also catches a cut-off sequence: a three-byte lead at index 1 of 3 bytes gives
    // 1 + 2 >= 3.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || at + extra >= n + (extra == 0 ? 1 : 0)) {
      ++at;
      return 0xFFFD;
    }
    // Keeps only the lead byte's payload bits: the mask is 0x1F for one continuation byte, 0x0F
    // for two and 0x07 for three.
    std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      if ((p[at + k] & 0xC0) != 0x80) {
        ++at;
        return 0xFFFD;
      }
      cp = (cp << 6) | (p[at + k] & 0x3F);
    }
    at += extra + 1;
    return cp;
  };
  while (i < n) {
    std::uint32_t cp = decode(i);
    // A high half looks ahead with its own index, so that a following character that is no low
    // half is left for the next round. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i < n) {
      std::size_t j = i;
      std::uint32_t low = decode(j);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i = j;
      }
    }
    // A half that found no partner is no character by itself and becomes U+FFFD.
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

// The engine's own form of a text: UTF-8 for the BMP, and every character beyond it as its
// surrogate pair, each half as three bytes. That is how the engine stores a script's literals, so
// only this form compares equal to them and counts two units for such a character.
std::string ToEngineText(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  auto put3 = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  };
  for (wchar_t wc : text) {
    auto cp = static_cast<std::uint32_t>(wc);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put3(cp);
    } else if (cp <= 0x10FFFF) {
      // For 1F600 this leaves F600, whose upper ten bits 3D give D83D and whose lower ten bits 200
      // give DE00.
      cp -= 0x10000;
      put3(0xD800 + (cp >> 10));
      put3(0xDC00 + (cp & 0x3FF));
    } else {
      put3(0xFFFD);
    }
  }
  return out;
}

void PushText(duk_context* ctx, std::wstring_view text) {
  std::string s = ToEngineText(text);
  duk_push_lstring(ctx, s.data(), s.size());
}

// Does not coerce: a value that is not a string reads as an empty text. The bytes belong to the
// engine, so they are copied while the value is still on the stack.
std::wstring StringAt(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  const char* s = duk_get_lstring(ctx, idx, &n);
  return s ? FromEngineText(s, n) : std::wstring();
}

// OLE dates are local times; the engine's dates count milliseconds since the epoch in UTC.
double OleDateFromEpochMs(double ms) {
  // Rounds down rather than towards zero, so that times before 1970 fall into the right second: -1
  // ms is second -1, not second 0. Milliseconds are dropped.
  double seconds = std::floor(ms / 1000.0);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  com::DateParts parts;
  parts.year = tm.tm_year + 1900;
  parts.month = tm.tm_mon + 1;
  parts.day = tm.tm_mday;
  parts.hour = tm.tm_hour;
  parts.minute = tm.tm_min;
  parts.second = tm.tm_sec;
  com::DATE d = 0;
  if (!com::PartsToDate(parts, d)) return 0;
  return d;
}

// A date that cannot be split into parts becomes NaN, from which PushVariant makes an invalid Date
// instead of some wrong time.
double EpochMsFromOleDate(com::DATE d) {
  com::DateParts parts;
  if (!com::DateToParts(d, parts)) return std::numeric_limits<double>::quiet_NaN();
  std::tm tm = com::PartsToTm(parts);
  std::time_t t = std::mktime(&tm);
  return static_cast<double>(t) * 1000.0;
}

// Counts lines as the engine numbers them for "\n" and "\r\n" endings. Empty text gives one empty
// line, and a closing newline adds an empty last line, because the loop also runs with start equal
// to the size.
std::vector<std::wstring> SplitLines(std::wstring_view text) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring line(text.substr(start, end - start));
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

void FatalHandler(void*, const char* message) {
  // Only reached for an error outside every protected call, which this module never makes.
  std::fprintf(stderr, "script engine: fatal error: %s\n", message ? message : "");
  // Duktape requires that a fatal handler does not return.
  std::abort();
}

// All scripts interrupted (a stopping service), and the waits and watches that end with it.
std::atomic<bool> g_interrupted{false};
// Guards the watch list, and every change of the flag, so that a waiter cannot miss a wake-up
// between testing the flag and going to sleep. The flag is atomic as well because the frequent
// checks read it without the lock.
std::mutex g_interruptLock;
std::condition_variable g_interruptWake;
std::list<std::function<void()>*> g_watches;

// The stack room left below the deepest native check: what the engine and a host-object call may
// use between two checks (a sanitized build's frames are several times larger).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kStackReserve = 1024 * 1024;
#else
constexpr std::uintptr_t kStackReserve = 256 * 1024;
#endif

// The lowest frame address this thread's native checks allow; computed once per thread.
std::uintptr_t StackLimitOfThisThread() {
  // Stacks grow downwards here, so the limit lies above the lowest address. An 8 MiB stack keeps
  // the full reserve, while one of 256 KiB keeps 128 KiB. When the thread's bounds cannot be read
  // the limit is 0, which no frame address falls below, and the depth check is then off.
  thread_local std::uintptr_t limit = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t(0);
    void* low = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !low) return std::uintptr_t(0);
    auto bottom = reinterpret_cast<std::uintptr_t>(low);
    // A small stack keeps at least half of itself for the engine's own checks to stop in.
    return bottom + std::min<std::uintptr_t>(kStackReserve, size / 2);
  }();
  return limit;
}

// Heap blocks carry their size in front, so that the heap's total is known.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                     : sizeof(std::size_t);

}  // namespace

std::wstring ScriptErrorText(com::HRESULT hr) {
  // Compared as unsigned because the codes have the top bit set.
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x800A0035u: return L"File not found";
    case 0x800A0036u: return L"Bad file mode";
    case 0x800A003Au: return L"File already exists";
    case 0x800A003Eu: return L"Input past end of file";
    case 0x800A0046u: return L"Permission denied";
    case 0x800A004Cu: return L"Path not found";
    case 0x800A01C9u: return L"This key is already associated with an element of this collection";
    case 0x800A802Bu: return L"Element not found";
    default: return com::ErrorMessage(hr);
  }
}

// The state of one engine, which is also the user data of its heap: the allocator, the time-out
// check and the C callbacks find it through that pointer, so its address must stay the same as
// long as the heap lives.
struct ScriptEngine::Impl {
  duk_context* ctx = nullptr;
  std::uint32_t timeoutMs = 0;
  // The deadline counts only between Arm and Disarm. Work outside a protected call, such as
  // creating or destroying the heap, is not interrupted.
  bool armed = false;
  bool timedOut = false;
  std::chrono::steady_clock::time_point deadline;
  std::uint32_t nativeChecks = 0;
  // While a thrown value is described, the engine's own native work (an error's toString) runs
  // even past the time-out; the script's code still stops at once.
  bool describing = false;
  std::size_t heapLimit = 0;
  std::size_t heapUsed = 0;
  // The engine whose call runs on this thread, for the native checks and waiting host objects.
  static thread_local Impl* current;
  // The host objects the script holds, by the id its wrapper carries; a wrapper's finalizer
  // lets go of its object.
  std::unordered_map<std::uint64_t, std::shared_ptr<com::Object>> objects;
  // Ids are not reused, so a stale id finds nothing rather than another object. They travel
  // through the engine as doubles, which are exact up to 2^53.
  std::uint64_t nextId = 1;
  // The global name each named object was first added under.
  std::unordered_map<const com::Object*, std::string> namedGlobals;
  com::CallContext callContext;
  std::vector<std::wstring> sourceLines;

  // Destroying the heap runs the pending finalizers, which erase from `objects`, and frees blocks,
  // which lowers `heapUsed`. It therefore happens here, while the members still exist.
  ~Impl() {
    if (ctx) duk_destroy_heap(ctx);
  }

  static Impl& Of(duk_context* ctx) {
    duk_memory_functions funcs;
    duk_get_memory_functions(ctx, &funcs);
    return *static_cast<Impl*>(funcs.udata);
  }

  // Each protected call starts with a fresh deadline and a cleared trip flag, which is what keeps
  // the engine usable after a time-out. A time-out of 0 becomes the latest representable time,
  // which ScriptTimeLeftMs recognises as no bound.
  void Arm() {
    timedOut = false;
    armed = true;
    deadline = timeoutMs ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)
                         : std::chrono::steady_clock::time_point::max();
  }
  void Disarm() { armed = false; }

  bool CheckTimeout() {
    if (!armed) return false;
    // Once tripped, stays tripped until the call has left the engine: the engine throws again at
    // every check so that no catch in the script can go on.
    if (!timedOut && (g_interrupted.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline))
      timedOut = true;
    return timedOut;
  }

  // Native checks come at every call and every backtracking step: the clock is read at every
  // 64th of them only.
  bool CheckNativeTimeout() {
    if (describing) return false;
    // A call already tripped or interrupted is answered at once, without waiting for the 64th
    // check. CheckTimeout still decides, so a disarmed engine is left alone.
    if (timedOut || g_interrupted.load(std::memory_order_relaxed)) return CheckTimeout();
    return (++nativeChecks & 63) == 0 && CheckTimeout();
  }

  // Counts the requested size without the header. Testing the size against the limit first keeps
  // the subtraction from wrapping: with a limit of 1000 and 900 in use, a request for 200 fails
  // because 900 > 800. On null Duktape collects garbage and tries again before it raises its
  // error.
  static void* Alloc(void* udata, duk_size_t size) {
    Impl& impl = *static_cast<Impl*>(udata);
    if (impl.heapLimit && (size > impl.heapLimit || impl.heapUsed > impl.heapLimit - size)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    impl.heapUsed += size;
    return block + kBlockHeader;
  }
  static void Free(void* udata, void* ptr) {
    if (!ptr) return;
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    static_cast<Impl*>(udata)->heapUsed -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
  }
  // Follows realloc's contract: a null block allocates, size 0 frees, and on failure the old block
  // and the count stay as they were.
  static void* Realloc(void* udata, void* ptr, duk_size_t size) {
    if (!ptr) return Alloc(udata, size);
    if (size == 0) {
      Free(udata, ptr);
      return nullptr;
    }
    Impl& impl = *static_cast<Impl*>(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    const std::size_t old = *reinterpret_cast<std::size_t*>(block);
    // The old block does not count against its own growth. With a limit of 1000 and 900 in use,
    // growing a block from 300 to 350 leaves 600 for the others, which fits under 650, and the new
    // total is 950.
    const std::size_t others = impl.heapUsed - old;
    if (impl.heapLimit && (size > impl.heapLimit || others > impl.heapLimit - size)) return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kBlockHeader));
    if (!grown) return nullptr;
    *reinterpret_cast<std::size_t*>(grown) = size;
    impl.heapUsed = others + size;
    return grown + kBlockHeader;
  }

  // Runs `f` as a protected call under the time-out: any script error, thrown value or
  // interruption is caught and, when `error` is given, described there. Leaves the stack as it
  // was. True when `f` ended normally.
  template <class F>
  int SafeCall(F& f, duk_idx_t nargs) {
    // The capture-less lambda carries the callable through Duktape's C interface as a plain
    // pointer, so `f` must outlive the call. The `nargs` values on top of the stack are replaced
    // by exactly one: the result, or the thrown value.
    return duk_safe_call(
        ctx, [](duk_context* c, void* u) -> duk_ret_t { return (*static_cast<F*>(u))(c); }, &f, nargs, 1);
  }

  // The previous engine is put back at the end because a host object called from one script may
  // itself run another engine on the same thread.
  template <class F>
  bool Protected(F& f, ScriptError* error) {
    Impl* outer = current;
    current = this;
    Arm();
    int rc = SafeCall(f, 0);
    // Must come before Disarm and before the pop: describing reads the thrown value from the stack
    // top and may run script code, which needs the deadline still in force.
    if (rc != DUK_EXEC_SUCCESS && error) FillError(*error);
    Disarm();
    duk_pop(ctx);
    current = outer;
    return rc == DUK_EXEC_SUCCESS;
  }

  // Describes the thrown value on the stack top. Reading it may run the script's own code (a
  // getter, a toString), so that happens in a protected call too.
  void FillError(ScriptError& error) {
    error = ScriptError{};
    // Copied before describing begins, so it reports on the failed call itself and not on time
    // spent reading the error.
    error.timedOut = timedOut;
    auto describe = [&](duk_context* c) -> duk_ret_t {
      if (duk_is_error(c, 0) && duk_get_prop_string(c, 0, "lineNumber") && duk_is_number(c, -1))
        error.line = static_cast<int>(duk_get_number(c, -1));
      duk_dup(c, 0);
      duk_to_string(c, -1);
      error.description = StringAt(c, -1);
      return 0;
    };
    // The protected call consumes a copy, so the thrown value stays in place for Protected to pop.
    // Inside the call that copy is index 0.
    duk_dup(ctx, -1);
    describing = true;
    const int rc = SafeCall(describe, 1);
    describing = false;
    // Describing can itself fail, for example when the value's toString throws; the caller still
    // gets a text.
    if (rc != DUK_EXEC_SUCCESS && error.description.empty())
      error.description = L"The script threw a value that cannot be shown.";
    duk_pop(ctx);
    if (error.line > 0 && static_cast<std::size_t>(error.line) <= sourceLines.size())
      error.sourceLine = sourceLines[error.line - 1];
  }

  void PushObject(const std::shared_ptr<com::Object>& object);
  void PushVariant(const Variant& v);
  Variant ToVariant(duk_idx_t idx);
  std::shared_ptr<com::Object> HostObjectAt(duk_idx_t idx);
};

thread_local ScriptEngine::Impl* ScriptEngine::Impl::current = nullptr;

bool ExecTimeoutCheck(void* udata) { return udata && static_cast<ScriptEngine::Impl*>(udata)->CheckTimeout(); }

bool NativeStackCheck() {
  // This check receives no user data, which is why the running engine is found through the
  // thread-local pointer. The depth test comes first and works even when no engine is current.
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < StackLimitOfThisThread()) return true;
  ScriptEngine::Impl* impl = ScriptEngine::Impl::current;
  return impl && impl->CheckNativeTimeout();
}

void InterruptAllScripts(bool on) {
  // The watches run with the lock held, so a watch must not create or destroy an InterruptWatch,
  // call WaitInScript or call this function: the mutex is not recursive. Switching off only clears
  // the flag.
  std::lock_guard<std::mutex> lock(g_interruptLock);
  g_interrupted.store(on);
  if (!on) return;
  g_interruptWake.notify_all();
  for (std::function<void()>* watch : g_watches) (*watch)();
}

std::uint32_t ScriptTimeLeftMs() {
  ScriptEngine::Impl* impl = ScriptEngine::Impl::current;
  if (g_interrupted.load() || (impl && impl->timedOut)) return 0;
  if (!impl || !impl->armed || impl->deadline == std::chrono::steady_clock::time_point::max())
    return std::numeric_limits<std::uint32_t>::max();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(impl->deadline - std::chrono::steady_clock::now());
  // The cap of UINT32_MAX - 1 keeps a very long time left distinct from UINT32_MAX, which means no
  // bound. A rest below one millisecond counts as 0.
  return left.count() <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(left.count(), UINT32_MAX - 1));
}

bool WaitInScript(std::uint32_t ms) {
  // With 5000 ms asked and 2000 ms left, the wait lasts 2000 ms and answers false. An interruption
  // answers false whatever was left, also when it was already on at the start.
  const std::uint32_t left = ScriptTimeLeftMs();
  const bool whole = ms <= left;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, left));
  std::unique_lock<std::mutex> lock(g_interruptLock);
  if (g_interruptWake.wait_until(lock, until, [] { return g_interrupted.load(); })) return false;
  return whole;
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : m_onInterrupt(std::move(onInterrupt)) {
  // Registering and testing the flag under one lock means that an interruption either finds the
  // watch in the list or is seen here; none falls between the two.
  std::lock_guard<std::mutex> lock(g_interruptLock);
  g_watches.push_back(&m_onInterrupt);
  // Already interrupted: the watch fires at once.
  if (g_interrupted.load()) m_onInterrupt();
}

InterruptWatch::~InterruptWatch() {
  // Waits for an interruption in progress, so once the destructor returns the callback is neither
  // running nor going to run. The entry is found by its address, which is fixed because a watch
  // cannot be copied.
  std::lock_guard<std::mutex> lock(g_interruptLock);
  g_watches.remove(&m_onInterrupt);
}

namespace {

duk_ret_t FinalizeHostObject(duk_context* ctx) {
  if (duk_get_prop_string(ctx, 0, kIdKey) && duk_is_number(ctx, -1))
    ScriptEngine::Impl::Of(ctx).objects.erase(static_cast<std::uint64_t>(duk_get_number(ctx, -1)));
  return 0;
}

[[noreturn]] void ThrowComFailure(duk_context* ctx, com::HRESULT hr, const std::wstring& member) {
  // The text is passed as an argument to "%s", so percent signs in it are not read as formats. The
  // code is pushed as a signed int, so the script sees 0x800A0035 as -2146828235.
  std::string message = ToEngineText(member + L": " + ScriptErrorText(hr));
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", message.c_str());
  duk_push_int(ctx, hr);
  duk_put_prop_string(ctx, -2, "number");
  duk_throw(ctx);
  std::abort();  // duk_throw does not return
}

duk_ret_t CallMember(duk_context* ctx) {
  ScriptEngine::Impl& impl = ScriptEngine::Impl::Of(ctx);
  // Taken before anything is pushed, while the stack holds only the arguments. The function and
  // its three hidden values are popped again below, which leaves the arguments at 0 to argc - 1.
  duk_idx_t argc = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kIdKey);
  auto id = static_cast<std::uint64_t>(duk_get_number(ctx, -1));
  duk_get_prop_string(ctx, -2, kNameKey);
  std::wstring name = StringAt(ctx, -1);
  duk_get_prop_string(ctx, -3, kKindKey);
  int kind = duk_get_int(ctx, -1);
  duk_pop_n(ctx, 4);

  auto it = impl.objects.find(id);
  if (it == impl.objects.end()) return duk_error(ctx, DUK_ERR_REFERENCE_ERROR, "the object is no longer available");
  // This copy keeps the object alive through the call, even if its wrapper is finalized meanwhile
  // and the map entry goes.
  std::shared_ptr<com::Object> object = it->second;

  VariantArray args;
  args.reserve(argc);
  for (duk_idx_t i = 0; i < argc; ++i) args.push_back(impl.ToVariant(i));

  com::InvokeKind invokeKind = static_cast<com::InvokeKind>(kind);
  if (kind == kAnyKind)
    invokeKind = object->Class().Find(name, com::DISPATCH_METHOD) ? com::DISPATCH_METHOD : com::DISPATCH_PROPERTYGET;
  // Fills up only while the next declared argument is a VT_VARIANT. For a member declared as
  // string, variant, variant, one given argument is followed by two empty ones; with none given
  // nothing is added, because the string comes first.
  if (const com::MemberInfo* m = object->Class().Find(name, invokeKind)) {
    while (args.size() < m->args.size() && m->args[args.size()] == com::VT_VARIANT) args.emplace_back();
  }

  std::optional<Variant> result;
  com::HRESULT hr = com::DispatchCall(*object, impl.callContext, name, invokeKind, std::move(args), result);
  if (com::Failed(hr)) ThrowComFailure(ctx, hr, name);
  // Returning 0 gives the script undefined.
  if (invokeKind == com::DISPATCH_PROPERTYPUT || !result) return 0;
  impl.PushVariant(*result);
  return 1;
}

// Leaves the new function on the stack top. The engine pads or trims the arguments to `nargs`, so
// a getter passes on none and a setter exactly one.
void PushMemberFunction(duk_context* ctx, std::uint64_t id, const std::string& name, int kind, duk_idx_t nargs) {
  duk_push_c_function(ctx, CallMember, nargs);
  duk_push_number(ctx, static_cast<double>(id));
  duk_put_prop_string(ctx, -2, kIdKey);
  duk_push_string(ctx, name.c_str());
  duk_put_prop_string(ctx, -2, kNameKey);
  duk_push_int(ctx, kind);
  duk_put_prop_string(ctx, -2, kKindKey);
}

}  // namespace

// Leaves one new wrapper on the stack top. Every push makes another wrapper with its own id, so an
// object returned twice is two script objects that do not compare equal.
void ScriptEngine::Impl::PushObject(const std::shared_ptr<com::Object>& object) {
  std::uint64_t id = nextId++;
  objects[id] = object;
  duk_idx_t o = duk_push_object(ctx);
  duk_push_number(ctx, static_cast<double>(id));
  duk_put_prop_string(ctx, o, kIdKey);

  const com::ClassInfo& info = object->Class();
  std::vector<std::wstring> done;
  for (const com::MemberInfo& m : info.members) {
    bool seen = false;
    // A get and a put of one property are separate entries under one name; the first one met
    // defines both.
    for (const auto& d : done) seen = seen || d == m.name;
    if (seen) continue;
    done.push_back(m.name);
    const com::MemberInfo* method = info.Find(m.name, com::DISPATCH_METHOD);
    const com::MemberInfo* get = info.Find(m.name, com::DISPATCH_PROPERTYGET);
    const com::MemberInfo* put = info.Find(m.name, com::DISPATCH_PROPERTYPUT);
    std::string key = text::ToUtf8(m.name);
    // A method wins over a property of the same name. A get without arguments, or a put with no
    // get at all, becomes an accessor; a get that takes arguments becomes a function, since an
    // accessor could not receive them.
    bool property = !method && (get ? get->args.empty() : put != nullptr);
    if (property) {
      duk_push_string(ctx, key.c_str());
      // duk_def_prop expects the key, then the getter, then the setter on the stack, which fixes
      // the order of the pushes below. The property is not marked configurable, so a script cannot
      // redefine or delete it.
      duk_uint_t flags = DUK_DEFPROP_SET_ENUMERABLE;
      if (get) {
        PushMemberFunction(ctx, id, key, com::DISPATCH_PROPERTYGET, 0);
        flags |= DUK_DEFPROP_HAVE_GETTER;
      }
      if (put) {
        PushMemberFunction(ctx, id, key, com::DISPATCH_PROPERTYPUT, 1);
        flags |= DUK_DEFPROP_HAVE_SETTER;
      }
      duk_def_prop(ctx, o, flags);
    } else {
      PushMemberFunction(ctx, id, key, kAnyKind, DUK_VARARGS);
      duk_put_prop_string(ctx, o, key.c_str());
    }
  }
  duk_push_c_function(ctx, FinalizeHostObject, 1);
  duk_set_finalizer(ctx, o);
}

// Pushes exactly one value for every type, which the callers rely on for their stack positions.
// Types not handled become undefined.
void ScriptEngine::Impl::PushVariant(const Variant& v) {
  switch (v.Type()) {
    case com::VT_EMPTY: duk_push_undefined(ctx); return;
    case com::VT_NULL: duk_push_null(ctx); return;
    case com::VT_BOOL: duk_push_boolean(ctx, v.RawInt() != 0); return;
    case com::VT_R4:
    case com::VT_R8: duk_push_number(ctx, v.RawDouble()); return;
    // A currency value is an integer count of ten-thousandths: 12500 becomes 1.25.
    case com::VT_CY: duk_push_number(ctx, static_cast<double>(v.RawInt()) / 10000.0); return;
    // Read as unsigned, so that values with the top bit set do not come out negative. Beyond 2^53
    // a script number loses the last digits.
    case com::VT_UI8: duk_push_number(ctx, static_cast<double>(static_cast<std::uint64_t>(v.RawInt()))); return;
    case com::VT_I1:
    case com::VT_I2:
    case com::VT_I4:
    case com::VT_I8:
    case com::VT_UI1:
    case com::VT_UI2:
    case com::VT_UI4:
    case com::VT_INT:
    case com::VT_UINT:
    case com::VT_ERROR: duk_push_number(ctx, static_cast<double>(v.RawInt())); return;
    case com::VT_BSTR: PushText(ctx, v.RawString()); return;
    case com::VT_DATE:
      duk_get_global_string(ctx, "Date");
      duk_push_number(ctx, EpochMsFromOleDate(v.RawDouble()));
      duk_new(ctx, 1);
      return;
    case com::VT_DISPATCH: {
      // A null reference, or an object that is not a com::Object, reaches the script as null.
      auto object = std::dynamic_pointer_cast<com::Object>(v.ObjectRef());
      if (object) PushObject(object);
      else duk_push_null(ctx);
      return;
    }
    default: break;
  }
  if (v.IsArray()) {
    duk_idx_t a = duk_push_array(ctx);
    const VariantArray& items = v.Array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      PushVariant(items[i]);
      duk_put_prop_index(ctx, a, static_cast<duk_uarridx_t>(i));
    }
    return;
  }
  duk_push_undefined(ctx);
}

// Null when the value carries no known id. The lookup pushes one value even when the property is
// missing, so the pop is unconditional.
std::shared_ptr<com::Object> ScriptEngine::Impl::HostObjectAt(duk_idx_t idx) {
  std::shared_ptr<com::Object> found;
  if (duk_get_prop_string(ctx, idx, kIdKey) && duk_is_number(ctx, -1)) {
    auto it = objects.find(static_cast<std::uint64_t>(duk_get_number(ctx, -1)));
    if (it != objects.end()) found = it->second;
  }
  duk_pop(ctx);
  return found;
}

Variant ScriptEngine::Impl::ToVariant(duk_idx_t idx) {
  // A negative index would point elsewhere after the pushes below, so it is made absolute first.
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED: return Variant();
    case DUK_TYPE_NULL: return Variant::Null();
    case DUK_TYPE_BOOLEAN: return Variant(duk_get_boolean(ctx, idx) != 0);
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      // NaN fails the first comparison and infinities fail the range. 2147483648 stays a double,
      // and so does -0, whose sign an integer would lose.
      if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d)))
        return Variant(static_cast<int>(d));
      return Variant(d);
    }
    case DUK_TYPE_STRING: return Variant(StringAt(ctx, idx));
    case DUK_TYPE_OBJECT: break;
    default: return Variant();
  }
  if (duk_is_array(ctx, idx)) {
    VariantArray items;
    auto n = static_cast<duk_uarridx_t>(duk_get_length(ctx, idx));
    // Elements are converted recursively, so nested arrays work, and a hole reads as undefined and
    // arrives as VT_EMPTY.
    for (duk_uarridx_t i = 0; i < n; ++i) {
      duk_get_prop_index(ctx, idx, i);
      items.push_back(ToVariant(-1));
      duk_pop(ctx);
    }
    return com::MakeArray(std::move(items));
  }
  if (auto object = HostObjectAt(idx)) return Variant::Object(object);
  duk_get_global_string(ctx, "Date");
  bool isDate = duk_instanceof(ctx, idx, -1) != 0;
  duk_pop(ctx);
  if (isDate) {
    duk_get_prop_string(ctx, idx, "getTime");
    duk_dup(ctx, idx);
    duk_call_method(ctx, 0);
    double ms = duk_get_number(ctx, -1);
    duk_pop(ctx);
    // An invalid Date has no OLE form and becomes VT_NULL. Other objects that are neither arrays
    // nor host objects end as VT_EMPTY.
    if (std::isnan(ms)) return Variant::Null();
    return Variant::Date(OleDateFromEpochMs(ms));
  }
  return Variant();
}

ScriptEngine::ScriptEngine(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ScriptEngine::~ScriptEngine() = default;

bool ScriptEngine::IsLanguageServed(std::wstring_view language) {
  return text::EqualsNoCase(language, L"JScript") || text::EqualsNoCase(language, L"JavaScript");
}

std::unique_ptr<ScriptEngine> ScriptEngine::Create(std::wstring_view language, std::wstring& error,
                                                   std::size_t heapLimit) {
  if (!IsLanguageServed(language)) {
    error = L"The script language \"" + std::wstring(language) + L"\" is not available: only JScript is served.";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  // Set before the heap exists, so the engine's built-in objects count too and a very small limit
  // makes creation fail.
  impl->heapLimit = heapLimit;
  impl->ctx = duk_create_heap(Impl::Alloc, Impl::Realloc, Impl::Free, impl.get(), FatalHandler);
  if (!impl->ctx) {
    error = L"The script engine could not be created.";
    return nullptr;
  }
  return std::unique_ptr<ScriptEngine>(new ScriptEngine(std::move(impl)));
}

// Read when a call is armed, so a change during a running call takes effect with the next one.
void ScriptEngine::SetTimeout(std::uint32_t ms) { m_impl->timeoutMs = ms; }

std::size_t ScriptEngine::HeapUsed() const { return m_impl->heapUsed; }

bool ScriptEngine::AddNamedObject(const std::wstring& name, std::shared_ptr<com::Object> object) {
  if (!object) return false;
  std::string key = text::ToUtf8(name);
  Impl& impl = *m_impl;
  // An object named twice is one script object under both names.
  auto known = impl.namedGlobals.find(object.get());
  // Building a wrapper allocates in the heap and can throw at its limit, hence the protected call.
  auto add = [&](duk_context* c) -> duk_ret_t {
    if (known != impl.namedGlobals.end()) duk_get_global_lstring(c, known->second.data(), known->second.size());
    else impl.PushObject(object);
    duk_put_global_lstring(c, key.data(), key.size());
    return 0;
  };
  if (!impl.Protected(add, nullptr)) return false;
  // Recorded only after success, so a failed add can be tried again as a new object.
  if (known == impl.namedGlobals.end()) impl.namedGlobals.emplace(object.get(), key);
  return true;
}

bool ScriptEngine::Run(std::wstring_view text, std::wstring_view fileName, ScriptError& error) {
  Impl& impl = *m_impl;
  // Stored before compiling, so that a syntax error can show its line too.
  impl.sourceLines = SplitLines(text);
  std::string source = text::ToUtf8(text);
  std::string name = text::ToUtf8(fileName);
  auto run = [&](duk_context* c) -> duk_ret_t {
    duk_push_lstring(c, name.data(), name.size());
    // With flags 0 the text compiles as global code: its top-level functions become globals, which
    // is how HasFunction and Call find them afterwards.
    duk_compile_lstring_filename(c, 0, source.data(), source.size());
    duk_call(c, 0);
    return 1;
  };
  return impl.Protected(run, &error);
}

bool ScriptEngine::HasFunction(std::wstring_view name) {
  Impl& impl = *m_impl;
  std::string key = text::ToUtf8(name);
  bool found = false;
  auto probe = [&](duk_context* c) -> duk_ret_t {
    // Only the script's own definition counts, never a getter it may have set up.
    duk_push_global_object(c);
    duk_push_lstring(c, key.data(), key.size());
    // Reading the descriptor runs no script code and sees own properties only, so an inherited
    // name such as toString is not found. An accessor's descriptor has no value of its own.
    duk_get_prop_desc(c, -2, 0);
    if (duk_is_object(c, -1) && duk_get_prop_string(c, -1, "value")) found = duk_is_function(c, -1) != 0;
    return 0;
  };
  impl.Protected(probe, nullptr);
  return found;
}

CallStatus ScriptEngine::Call(std::wstring_view name, const VariantArray& args, Variant& result, ScriptError& error) {
  // The lookup is a protected call of its own, so it takes nothing from the time allowed for the
  // function.
  if (!HasFunction(name)) return CallStatus::NoSuchFunction;
  Impl& impl = *m_impl;
  std::string key = text::ToUtf8(name);
  // Arguments and return value are converted inside the protected call because both can throw, and
  // reading a returned array may run getters. The value goes to `result` only on success, so a
  // failed call leaves that untouched as well.
  Variant value;
  auto call = [&](duk_context* c) -> duk_ret_t {
    duk_get_global_lstring(c, key.data(), key.size());
    for (const Variant& a : args) impl.PushVariant(a);
    duk_call(c, static_cast<duk_idx_t>(args.size()));
    value = impl.ToVariant(-1);
    return 0;
  };
  if (!impl.Protected(call, &error)) return CallStatus::Failed;
  result = std::move(value);
  return CallStatus::Done;
}

}  // namespace platform::script
