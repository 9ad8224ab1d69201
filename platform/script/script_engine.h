#pragma once
// A script engine: one heap of the JScript-style language, with named host objects. Any
// com::Object can be exposed under a name; its properties and methods reach the object through
// com::DispatchCall by member name, and values cross as Variants:
//   undefined <-> VT_EMPTY, null <-> VT_NULL, booleans <-> VT_BOOL (-1/0), numbers <-> VT_I4 when
//   whole and in range (else VT_R8; other numeric types reach the script as numbers), strings <->
//   VT_BSTR, Date <-> VT_DATE (local time), arrays <-> arrays of variants, host objects <->
//   VT_DISPATCH (an object result becomes a script object of its class).
// A property with a get or put and no arguments is a script property; every other member is a
// script function (a method, or a property get with arguments). Trailing arguments declared
// VT_VARIANT may be left out: they arrive as VT_EMPTY. A failed member call raises a script
// Error whose message is the HRESULT's text and whose `number` is the HRESULT.
//
// An engine is not thread-safe: all calls to one engine come from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/type_table.h"

namespace platform::script {

struct ScriptError {
  std::wstring description;  // the engine's text ("SyntaxError: ...", "Error: ...")
  int line = 0;              // 1 for the first line; 0 when the engine gave none
  std::wstring sourceLine;   // the text of that line of the script, when known
  bool timedOut = false;     // interrupted after its time-out
};

// The scripting runtime's errors that host objects answer; a script error shows their texts.
constexpr com::HRESULT CTL_E_FILENOTFOUND = com::MakeHResult(0x800A0035u);       // "File not found"
constexpr com::HRESULT CTL_E_BADFILEMODE = com::MakeHResult(0x800A0036u);        // "Bad file mode"
constexpr com::HRESULT CTL_E_FILEALREADYEXISTS = com::MakeHResult(0x800A003Au);  // "File already exists"
constexpr com::HRESULT CTL_E_ENDOFFILE = com::MakeHResult(0x800A003Eu);          // "Input past end of file"
constexpr com::HRESULT CTL_E_PERMISSIONDENIED = com::MakeHResult(0x800A0046u);   // "Permission denied"
constexpr com::HRESULT CTL_E_PATHNOTFOUND = com::MakeHResult(0x800A004Cu);       // "Path not found"
constexpr com::HRESULT CTL_E_KEYALREADYEXISTS = com::MakeHResult(0x800A01C9u);
constexpr com::HRESULT CTL_E_ELEMENTNOTFOUND = com::MakeHResult(0x800A802Bu);  // "Element not found"
// The text of an HRESULT in a script error: the runtime's own texts, else com::ErrorMessage.
std::wstring ScriptErrorText(com::HRESULT hr);

enum class CallStatus { Done, NoSuchFunction, Failed };

// While on, every running script call of every engine is interrupted at once, and so is every
// call made meanwhile (a stopping service); waits of host objects (WaitInScript) end too.
void InterruptAllScripts(bool on);

// For host objects that wait on behalf of a script: the time left before the time-out of the
// script call running on this thread (ms; UINT32_MAX when it has none or none runs here; 0 once
// it is past or interrupted).
std::uint32_t ScriptTimeLeftMs();
// Waits up to `ms`, ending early at the running call's time-out or when all scripts are
// interrupted. True when the whole wait ran.
bool WaitInScript(std::uint32_t ms);
// While it lives, `onInterrupt` runs (on the interrupting thread) when all scripts are
// interrupted: a host object's way to wake a blocking call of its own.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::function<void()> m_onInterrupt;
};

class ScriptEngine {
 public:
  // The engine of a language ("JScript" or "JavaScript", any case). Null for any other language,
  // with the reason in `error`. The heap takes at most `heapLimit` bytes (0: no bound); past it
  // an allocation fails as the script's Error "alloc failed" and the engine goes on.
  static std::unique_ptr<ScriptEngine> Create(std::wstring_view language, std::wstring& error,
                                              std::size_t heapLimit = 0);
  static bool IsLanguageServed(std::wstring_view language);

  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Each Run and Call is interrupted once it has run this long (0: never), native work such as a
  // regular expression included. The interruption fails the call with ScriptError::timedOut
  // set; the engine stays usable.
  void SetTimeout(std::uint32_t ms);

  // A global the script reaches under `name`. False when the engine could not add it.
  bool AddNamedObject(const std::wstring& name, std::shared_ptr<com::Object> object);

  // The bytes its heap holds now.
  std::size_t HeapUsed() const;

  // Compiles and runs a script's global code. `fileName` names it in errors.
  bool Run(std::wstring_view text, std::wstring_view fileName, ScriptError& error);

  // True when the script defines a global function of that name.
  bool HasFunction(std::wstring_view name);

  // Calls a global function with the arguments; `result` receives its return value (VT_EMPTY for
  // none). NoSuchFunction leaves `result` untouched.
  CallStatus Call(std::wstring_view name, const com::VariantArray& args, com::Variant& result, ScriptError& error);

  // The heap and its host objects (reached by the engine's callbacks too).
  struct Impl;

 private:
  explicit ScriptEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::script
