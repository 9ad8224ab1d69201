/*
 * Runs small scripts in script::ScriptEngine and checks what passes between them and the host:
 * values, object calls, errors, time-outs, interrupts and bounds on heap and stack. A test usually
 * loads its functions with Run, then starts them by name through Call, or through CallFn when the
 * call has to succeed. Counter and Waiter are the host side: the engine finds a member in their
 * class table and hands the use to Invoke with a dispid and converted arguments. Tests that make a
 * call fail often run a harmless function on the same engine afterwards, to show that the failure
 * left nothing behind.
 */
#include "platform/script/script_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/text/encoding.h"

namespace com = platform::com;
namespace script = platform::script;
using com::Variant;

namespace {

// Each row gives a member's name, dispid, kind, parameter types and result type. The two Value
// rows share dispid 1, so Invoke has to look at the kind to tell a read from a write. Invoke's
// switch must be kept in step with these numbers.
com::ClassInfo CounterClass() {
  com::ClassInfo c;
  c.name = L"CCounter";
  c.members = {
      {L"Value", 1, com::DISPATCH_PROPERTYGET, {}, com::VT_I4},
      {L"Value", 1, com::DISPATCH_PROPERTYPUT, {com::VT_I4}, com::VT_EMPTY},
      {L"Add", 2, com::DISPATCH_METHOD, {com::VT_I4, com::VT_VARIANT}, com::VT_I4},
      {L"Echo", 3, com::DISPATCH_METHOD, {com::VT_VARIANT}, com::VT_VARIANT},
      {L"Child", 4, com::DISPATCH_METHOD, {}, com::VT_DISPATCH},
      {L"Item", 5, com::DISPATCH_PROPERTYGET, {com::VT_BSTR}, com::VT_BSTR},
      {L"Fail", 6, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
      {L"Enabled", 7, com::DISPATCH_PROPERTYGET, {}, com::VT_BOOL},
      {L"Missing", 8, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
  };
  return c;
}

// The static is built once, on first use, and then serves each Counter, including the children
// that Child creates while a script runs.
const com::ClassInfo& Info() {
  static const com::ClassInfo info = CounterClass();
  return info;
}

// Host object whose state the tests can read directly, next to what the script sees of it. Each
// dispid covers one kind of traffic: a property, an optional argument, an untyped value, a new
// object or a failure code.
class Counter : public com::Object {
 public:
  Counter() : Object(Info()) {}
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo& m, com::VariantArray& args,
                      std::optional<Variant>& result) override {
    switch (m.dispid) {
      case 1:
        if (m.kind == com::DISPATCH_PROPERTYPUT) value = static_cast<int>(args[0].RawInt());
        else result = Variant(value);
        return com::S_OK;
      case 2:
        value += static_cast<int>(args[0].RawInt());
        // An argument the script leaves out arrives here as an empty Variant, so Add(2) adds 2 and
        // Add(1, 2) adds 3.
        if (!args[1].IsEmpty()) value += args[1].ToInt32();
        result = Variant(value);
        return com::S_OK;
      case 3:
        // The value goes back exactly as it was received, so a difference the script or the test
        // sees comes from the conversions and not from this object.
        last = args[0];
        result = args[0];
        return com::S_OK;
      // Each call makes a new Counter that starts at 0 and shares nothing with its parent.
      case 4: result = Variant::Object(std::make_shared<Counter>()); return com::S_OK;
      case 5: result = Variant(L"item " + args[0].RawString()); return com::S_OK;
      case 7: result = Variant(true); return com::S_OK;
      case 8: return script::CTL_E_FILENOTFOUND;
      // Fail (dispid 6) has no case of its own and ends here; its E_INVALIDARG is what the script
      // reads as e.number.
      default: return com::E_INVALIDARG;
    }
  }
  int value = 0;
  Variant last;
};

// Uses EXPECT because ASSERT only compiles in functions that return void. A failed creation is
// therefore recorded, and the null pointer is still returned to the caller.
std::unique_ptr<script::ScriptEngine> NewEngine() {
  std::wstring error;
  auto engine = script::ScriptEngine::Create(L"JScript", error);
  EXPECT_TRUE(engine) << platform::text::ToUtf8(error);
  return engine;
}

// For calls that must succeed. Any other status is recorded as a test failure with the script's
// error text, and whatever the result then holds is returned, so the caller's comparison still
// runs.
Variant CallFn(script::ScriptEngine& e, const std::wstring& name, com::VariantArray args = {}) {
  Variant r;
  script::ScriptError err;
  EXPECT_EQ(e.Call(name, args, r, err), script::CallStatus::Done) << platform::text::ToUtf8(err.description);
  return r;
}

}  // namespace

TEST(ScriptEngineTest, LanguagesServed) {
  std::wstring error;
  // The language name is matched without regard to case: this spelling and the JScript of
  // NewEngine are both accepted.
  EXPECT_TRUE(script::ScriptEngine::Create(L"jscript", error));
  EXPECT_TRUE(script::ScriptEngine::Create(L"JavaScript", error));
  EXPECT_FALSE(script::ScriptEngine::Create(L"VBScript", error));
  // The error text has to name the language that was refused.
  EXPECT_NE(error.find(L"VBScript"), std::wstring::npos);
}

TEST(ScriptEngineTest, HostObjectPropertiesAndMethods) {
  auto e = NewEngine();
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(e->AddNamedObject(L"Counter", counter));
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"Counter.Value = 5;\n"
             L"function Sum() { return Counter.Add(2) + Counter.Add(1, 2); }\n"
             L"function Read() { return Counter.Value; }\n"
             L"function Nested() { var c = Counter.Child(); c.Value = 9; return c.Add(1); }\n"
             L"function Item() { return Counter.Item('x'); }\n"
             L"function Flag() { return Counter.Enabled === true; }\n"
             L"function Caught() { try { Counter.Fail(); } catch (e) { return e.number; } }\n"
             L"function Text() { try { Counter.Missing(); } catch (e) { return e.message; } }\n",
             L"t.js", err))
      << platform::text::ToUtf8(err.description);
  // Run executes the global code at once, so the assignment has reached the host object before any
  // function is called.
  EXPECT_EQ(counter->value, 5);
  // The calls share one counter, so their order matters. From 5, Add(2) gives 7 and Add(1, 2)
  // gives 10, which sum to 17; Read then finds the 10 that Sum left.
  EXPECT_EQ(CallFn(*e, L"Sum"), Variant(7 + 10));
  EXPECT_EQ(CallFn(*e, L"Read"), Variant(10));
  // The child starts at 0, is set to 9 and gains 1. The 10 is its own and not the parent's value.
  EXPECT_EQ(CallFn(*e, L"Nested"), Variant(10));
  EXPECT_EQ(CallFn(*e, L"Item"), Variant(L"item x"));
  // The script compares with ===, so a VT_BOOL must arrive as a real boolean; a number would give
  // false.
  EXPECT_EQ(CallFn(*e, L"Flag"), Variant(true));
  EXPECT_EQ(CallFn(*e, L"Caught"), Variant(static_cast<int>(com::E_INVALIDARG)));
  // The message is built from the member's name and the text for the HRESULT that Invoke returned.
  EXPECT_EQ(CallFn(*e, L"Text"), Variant(L"Missing: File not found"));
}

TEST(ScriptEngineTest, ValuesCrossBothWays) {
  auto e = NewEngine();
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(e->AddNamedObject(L"Counter", counter));
  // One host object under two names must be one object to the script as well; the === in Same
  // fails if each name gets a wrapper of its own.
  ASSERT_TRUE(e->AddNamedObject(L"SameCounter", counter));
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"function Id(v) { return v; }\n"
             L"function Same() { return Counter === SameCounter; }\n"
             L"function Kind(v) { return v === null ? 'null' : v instanceof Date ? 'date' :"
             L" v instanceof Array ? 'array' : typeof v; }\n"
             L"function Pass(v) { return Counter.Echo(v); }\n",
             L"t.js", err));
  com::DateParts parts;
  parts.year = 2024;
  parts.month = 3;
  parts.day = 1;
  parts.hour = 13;
  parts.minute = 14;
  parts.second = 15;
  com::DATE date = 0;
  ASSERT_TRUE(com::PartsToDate(parts, date));
  // One value's round trip: what the host passes in, what the script takes it for, and what the
  // host gets back. The last can differ from the first: the 64-bit 5000000000 does not fit 32 bits
  // and returns as a double, while 42 stays an integer.
  struct Case {
    Variant in;
    const wchar_t* kind;
    Variant back;
  };
  const Case cases[] = {
      {Variant(), L"undefined", Variant()},
      {Variant::Null(), L"null", Variant::Null()},
      {Variant(true), L"boolean", Variant(true)},
      {Variant(false), L"boolean", Variant(false)},
      {Variant(42), L"number", Variant(42)},
      {Variant(2.5), L"number", Variant(2.5)},
      {Variant::I8(5000000000LL), L"number", Variant(5000000000.0)},
      {Variant(L"gr\u00fc\u00df \U0001F600"), L"string", Variant(L"gr\u00fc\u00df \U0001F600")},
      {Variant::Date(date), L"date", Variant::Date(date)},
      {com::MakeArray({Variant(1), Variant(L"a")}), L"array", com::MakeArray({Variant(1), Variant(L"a")})},
  };
  for (const auto& c : cases) {
    // Kind tests for null, Date and Array first, because typeof calls all three 'object'.
    EXPECT_EQ(CallFn(*e, L"Kind", {c.in}), Variant(c.kind)) << platform::text::ToUtf8(c.kind);
    EXPECT_EQ(CallFn(*e, L"Id", {c.in}), c.back) << platform::text::ToUtf8(c.kind);
    // Id crosses the boundary once each way. Pass goes in, out to Echo, back in and out again, so
    // it also covers the conversion of method arguments and results.
    EXPECT_EQ(CallFn(*e, L"Pass", {c.in}), c.back) << platform::text::ToUtf8(c.kind);
  }
  EXPECT_EQ(CallFn(*e, L"Same"), Variant(true));
  // A host object handed back to the host is the same object.
  Variant obj = Variant::Object(counter);
  Variant back = CallFn(*e, L"Id", {obj});
  ASSERT_EQ(back.Type(), com::VT_DISPATCH);
  // Compares addresses: an equal copy or a wrapper around the counter would not pass.
  EXPECT_EQ(back.ObjectRef().get(), counter.get());
}

TEST(ScriptEngineTest, CompileErrorsCarryTheirLine) {
  auto e = NewEngine();
  script::ScriptError err;
  EXPECT_FALSE(e->Run(L"var a = 1;\nvar b = 2;\nvar c = ;\nvar d = 4;\n", L"bad.js", err));
  // Lines count from 1, and the faulty statement is the third. The source line comes back without
  // its line break.
  EXPECT_EQ(err.line, 3);
  EXPECT_EQ(err.sourceLine, L"var c = ;");
  EXPECT_NE(err.description.find(L"SyntaxError"), std::wstring::npos);
  EXPECT_FALSE(err.timedOut);
}

TEST(ScriptEngineTest, RuntimeErrorsAndMissingFunctions) {
  auto e = NewEngine();
  script::ScriptError err;
  ASSERT_TRUE(e->Run(L"function Boom() {\n  return nothing.here;\n}\nvar notAFunction = 3;\n", L"t.js", err));
  // The 7 is a marker: a call that finds no function must leave the result as it was.
  Variant r(7);
  EXPECT_EQ(e->Call(L"Missing", {}, r, err), script::CallStatus::NoSuchFunction);
  // The name exists but holds a number, which is reported in the same way as a name that does not
  // exist.
  EXPECT_EQ(e->Call(L"notAFunction", {}, r, err), script::CallStatus::NoSuchFunction);
  EXPECT_EQ(r, Variant(7));
  EXPECT_EQ(e->Call(L"Boom", {}, r, err), script::CallStatus::Failed);
  // The error is placed in the body of Boom, on the second line of the script, and not at the line
  // where the function starts.
  EXPECT_EQ(err.line, 2);
  EXPECT_NE(err.description.find(L"ReferenceError"), std::wstring::npos);
}

TEST(ScriptEngineTest, ThrownValuesThatFailToDescribeThemselves) {
  auto e = NewEngine();
  // The limit is needed for Loops: its toString does not return, so turning the thrown value into
  // text has to be bounded as well as the call itself.
  e->SetTimeout(200);
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"function Getter() { var x = new Error('m');\n"
             L"  Object.defineProperty(x, 'lineNumber', { get: function () { throw 1; } }); throw x; }\n"
             L"function Loops() { throw { toString: function () { for (;;) {} } }; }\n"
             L"function Plain() { throw 'just text'; }\n",
             L"t.js", err));
  Variant r;
  // Reading lineNumber from this error throws again. The host must still report the first failure
  // with some description.
  EXPECT_EQ(e->Call(L"Getter", {}, r, err), script::CallStatus::Failed);
  EXPECT_FALSE(err.description.empty());
  EXPECT_EQ(e->Call(L"Loops", {}, r, err), script::CallStatus::Failed);
  EXPECT_FALSE(err.description.empty());
  EXPECT_EQ(e->Call(L"Plain", {}, r, err), script::CallStatus::Failed);
  EXPECT_EQ(err.description, L"just text");
  // A thrown string carries no position, so its text is the whole description and the line is 0.
  EXPECT_EQ(err.line, 0);
}

TEST(ScriptEngineTest, EndlessLoopIsInterruptedAndTheEngineGoesOn) {
  auto e = NewEngine();
  e->SetTimeout(200);
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"function Spin() { for (;;) { try { for (;;) {} } catch (e) {} } }\n"
             L"function Fine() { return 1; }\n",
             L"t.js", err));
  Variant r;
  // The inner catch swallows ordinary exceptions and the outer loop starts again, so the call ends
  // only if the interrupt cannot be caught by the script.
  EXPECT_EQ(e->Call(L"Spin", {}, r, err), script::CallStatus::Failed);
  EXPECT_TRUE(err.timedOut);
  EXPECT_FALSE(err.description.empty());
  // The expired limit belongs to the call that ended; the next one starts with its full time.
  EXPECT_EQ(CallFn(*e, L"Fine"), Variant(1));
  // Global code is bounded too.
  EXPECT_FALSE(e->Run(L"while (true) {}", L"loop.js", err));
  EXPECT_TRUE(err.timedOut);
  EXPECT_EQ(CallFn(*e, L"Fine"), Variant(1));
}

TEST(ScriptEngineTest, TextBeyondTheBmpMeetsTheScriptsOwnLiterals) {
  auto e = NewEngine();
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"function Same(s) { return s === 'smile-\U0001F600.txt'; }\n"
             L"function Len(s) { return s.length; }\n"
             L"function Units(s) { var a = []; for (var i = 0; i < s.length; i++) a.push(s.charCodeAt(i));"
             L" return a.join(','); }\n"
             L"function Literal() { return '\U0001F600'; }\n"
             L"function Built() { return String.fromCharCode(0xD83D, 0xDE00) + '!'; }\n",
             L"t.js", err))
      << platform::text::ToUtf8(err.description);
  // Host strings hold one wchar_t for each character here, while script strings count UTF-16
  // units. The file name has 11 characters but length 12, since U+1F600 becomes the pair 0xD83D,
  // 0xDE00, which is 55357, 56832 in decimal. Characters such as U+20AC stay one unit, 8364.
  struct Case {
    const wchar_t* fn;
    std::wstring arg;
    Variant want;
  };
  const Case cases[] = {
      {L"Same", L"smile-\U0001F600.txt", Variant(true)}, {L"Len", L"smile-\U0001F600.txt", Variant(12)},
      {L"Len", L"\U0001F600\U00010348", Variant(4)},     {L"Units", L"a\U0001F600", Variant(L"97,55357,56832")},
      {L"Units", L"\u00e9\u20ac", Variant(L"233,8364")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallFn(*e, c.fn, {Variant(c.arg)}), c.want)
        << platform::text::ToUtf8(c.fn) << " " << platform::text::ToUtf8(c.arg);
  // And back: the script's own pairs reach the host as the one character.
  EXPECT_EQ(CallFn(*e, L"Literal"), Variant(L"\U0001F600"));
  // The script joins the two halves at run time, so this pair did not come from a literal in the
  // source text.
  EXPECT_EQ(CallFn(*e, L"Built"), Variant(L"\U0001F600!"));
}

TEST(ScriptEngineTest, TheHeapBoundFailsAnAllocationAsAScriptError) {
  // 16 MiB. Joining an array of 2^19 empty slots with 'ab' gives (2^19 - 1) * 2 = 1048574
  // characters, and appending i makes each kept string a separate one, so the bound is met well
  // before the 64th.
  constexpr std::size_t kLimit = 16u << 20;
  std::wstring error;
  auto e = script::ScriptEngine::Create(L"JScript", error, kLimit);
  ASSERT_TRUE(e);
  script::ScriptError err;
  // 64 MiB kept at once: four times the bound, and a finite amount without it.
  ASSERT_TRUE(
      e->Run(L"function Grow() { var keep = []; var mib = new Array(1 << 19).join('ab');\n"
             L"  for (var i = 0; i < 64; i++) keep.push(mib + i); return keep.length; }\n"
             L"function Fine() { return 'fine'; }\n",
             L"t.js", err));
  Variant r;
  EXPECT_EQ(e->Call(L"Grow", {}, r, err), script::CallStatus::Failed);
  EXPECT_EQ(err.description, L"Error: alloc failed");
  // Running out of heap must be told apart from running out of time, although both end the call as
  // Failed.
  EXPECT_FALSE(err.timedOut);
  EXPECT_LE(e->HeapUsed(), kLimit);
  // The strings were reachable only from the failed call, so the engine has room to work again.
  EXPECT_EQ(CallFn(*e, L"Fine"), Variant(L"fine"));
  // The same work without a bound completes.
  auto unbounded = NewEngine();
  ASSERT_TRUE(
      unbounded->Run(L"function Grow() { var keep = []; var mib = new Array(1 << 19).join('ab');\n"
                     L"  for (var i = 0; i < 64; i++) keep.push(mib + i); return keep.length; }\n",
                     L"t.js", err));
  EXPECT_EQ(CallFn(*unbounded, L"Grow"), Variant(64));
}

namespace {

// Runs `body` on a thread with a stack of `stackBytes`, as the script pools' threads are.
void OnSmallStack(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the body has to travel through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace

// In the first three cases the recursion passes through built-in code (sort, String, replace) that
// calls back into the script; Plain recurses in script code alone. The depth limit must fit the
// stack of the running thread: one sized for 8 MiB would let a 256 KiB thread overflow and take
// the process down, where a RangeError is wanted.
TEST(ScriptEngineTest, NativeRecursionIsARangeErrorWhateverTheStack) {
  struct Case {
    const wchar_t* fn;
  } cases[] = {{L"SortInSort"}, {L"ToStringInToString"}, {L"ReplaceInReplace"}, {L"Plain"}};
  for (std::size_t stack : {std::size_t(256) << 10, std::size_t(8) << 20}) {
    OnSmallStack(stack, [&] {
      // The engine is created on the thread that will use it, so it meets the small stack from the
      // start.
      auto e = NewEngine();
      script::ScriptError err;
      ASSERT_TRUE(
          e->Run(L"function cmp(a, b) { [3, 2, 1].sort(cmp); return a - b; }\n"
                 L"function SortInSort() { [2, 1].sort(cmp); }\n"
                 L"var o = { toString: function () { return 'x' + String(o); } };\n"
                 L"function ToStringInToString() { return String(o); }\n"
                 L"function rep() { return 'a'.replace(/a/, rep); }\n"
                 L"function ReplaceInReplace() { return rep(); }\n"
                 L"function Plain() { return Plain() + 1; }\n"
                 L"function Fine() { return 1; }\n",
                 L"t.js", err));
      for (const auto& c : cases) {
        Variant r;
        EXPECT_EQ(e->Call(c.fn, {}, r, err), script::CallStatus::Failed) << platform::text::ToUtf8(c.fn);
        EXPECT_NE(err.description.find(L"RangeError"), std::wstring::npos)
            << platform::text::ToUtf8(c.fn) << ": " << platform::text::ToUtf8(err.description);
        // Checked after each case, so an overflow that harms the engine shows up beside the
        // function that caused it.
        EXPECT_EQ(CallFn(*e, L"Fine"), Variant(1));
      }
    });
  }
}

// The subject is 30 x's with no y, and the nested quantifiers try exponentially many ways to split
// them before giving up. The time is spent inside one call of test, so checking the limit only
// between script statements would come too late.
TEST(ScriptEngineTest, ARegularExpressionIsInterruptedAtTheTimeout) {
  auto e = NewEngine();
  e->SetTimeout(200);
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"function Backtrack() { return /(x+x+)+y/.test(new Array(31).join('x')); }\n"
             L"function Caught() { try { Backtrack(); } catch (e) {} for (;;) {} }\n"
             L"function Fine() { return /x+y/.test('xxy'); }\n",
             L"t.js", err));
  // Caught wraps the match in a try and then loops for ever, so the call must end as timed out
  // even if the script gets past the match.
  for (const wchar_t* fn : {L"Backtrack", L"Caught"}) {
    const auto start = std::chrono::steady_clock::now();
    Variant r;
    EXPECT_EQ(e->Call(fn, {}, r, err), script::CallStatus::Failed) << platform::text::ToUtf8(fn);
    EXPECT_TRUE(err.timedOut) << platform::text::ToUtf8(fn);
    // Seconds against the 200 ms time-out; the backtracking alone runs far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << platform::text::ToUtf8(fn);
    // Matching has to work again after a match was cut off.
    EXPECT_EQ(CallFn(*e, L"Fine"), Variant(true));
  }
}

namespace {

const com::ClassInfo& WaiterInfo() {
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"CWaiter";
    c.members = {{L"Wait", 1, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_BOOL}};
    return c;
  }();
  return info;
}

// Announces that the script reached it, then waits as host objects do on behalf of a script.
class Waiter : public com::Object {
 public:
  Waiter() : Object(WaiterInfo()) {}
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo&, com::VariantArray& args,
                      std::optional<Variant>& result) override {
    {
      // The lock is released before the wait below. Held through it, AwaitReached could not return
      // until the wait was over, and the test could not interrupt it.
      std::lock_guard<std::mutex> lock(m);
      reached = true;
    }
    cv.notify_all();
    // The result tells the script whether the whole time passed: true after a full wait, false
    // when it was cut short.
    result = Variant(script::WaitInScript(static_cast<std::uint32_t>(args[0].ToInt32())));
    return com::S_OK;
  }
  void AwaitReached() {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a script that got here before the test began to wait, as well as
    // spurious wake-ups.
    cv.wait(lock, [&] { return reached; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
};

}  // namespace

TEST(ScriptEngineTest, AnInterruptEndsRunningCallsAndTheirWaitsAtOnce) {
  struct Case {
    // Spin signals with a wait of 0 ms and is then interrupted in script code. WaitLong is
    // interrupted inside a ten-minute host wait, and must then also be stopped in the loop that
    // follows.
    const wchar_t* fn;
  } cases[] = {{L"Spin"}, {L"WaitLong"}};
  for (const auto& c : cases) {
    auto e = NewEngine();  // no time-out: only the interrupt ends the call
    auto waiter = std::make_shared<Waiter>();
    ASSERT_TRUE(e->AddNamedObject(L"Waiter", waiter));
    script::ScriptError err;
    ASSERT_TRUE(
        e->Run(L"function Spin() { Waiter.Wait(0); for (;;) { try { for (;;) {} } catch (e) {} } }\n"
               L"function WaitLong() { var whole = Waiter.Wait(600000); for (;;) {} }\n"
               L"function Fine() { return 1; }\n",
               L"t.js", err));
    // Starts as Done, so the check below passes only if the call really reported a failure.
    script::CallStatus status = script::CallStatus::Done;
    std::thread caller([&] {
      Variant r;
      status = e->Call(c.fn, {}, r, err);
    });
    // Without this the interrupt could come before the call has begun, and the test would not show
    // that a running script is stopped.
    waiter->AwaitReached();
    script::InterruptAllScripts(true);
    // The join also makes status and err readable here without a lock. The interrupt is lifted
    // only after it, when the call has ended, and before Fine, which has to run undisturbed on the
    // same engine.
    caller.join();
    script::InterruptAllScripts(false);
    EXPECT_EQ(status, script::CallStatus::Failed) << platform::text::ToUtf8(c.fn);
    // An interrupt is reported through the same flag as an expired time limit.
    EXPECT_TRUE(err.timedOut);
    EXPECT_EQ(CallFn(*e, L"Fine"), Variant(1));
  }
}

TEST(ScriptEngineTest, AHostWaitEndsAtTheCallsTimeout) {
  auto e = NewEngine();
  e->SetTimeout(200);
  auto waiter = std::make_shared<Waiter>();
  ASSERT_TRUE(e->AddNamedObject(L"Waiter", waiter));
  script::ScriptError err;
  ASSERT_TRUE(
      e->Run(L"var whole;\nfunction WaitLong() { whole = Waiter.Wait(600000); for (;;) {} }\n"
             L"function Short() { return Waiter.Wait(1); }\nfunction Whole() { return whole; }\n",
             L"t.js", err));
  Variant r;
  EXPECT_EQ(e->Call(L"WaitLong", {}, r, err), script::CallStatus::Failed);
  EXPECT_TRUE(err.timedOut);
  // False and not undefined: the cut-off wait returned to the script, which stored its result
  // before the loop was stopped.
  EXPECT_EQ(CallFn(*e, L"Whole"), Variant(false));
  // A wait of 1 ms fits in the new call's 200 ms and runs to its end.
  EXPECT_EQ(CallFn(*e, L"Short"), Variant(true));
  EXPECT_EQ(script::ScriptTimeLeftMs(), UINT32_MAX);  // no call runs here
}
