/* Our additions to the engine's shipped configuration, placed where that configuration takes its
 * overrides. The engine is compiled as C++: its errors unwind as C++ exceptions, so the
 * destructors of host-object calls run when a script error passes through them. Every call into
 * a script can be interrupted after its time-out through the execution time-out check. The
 * native stack check, made at every call and at every step of regular-expression backtracking,
 * turns deep native recursion into a RangeError before the thread's stack runs out, and also
 * ends native work (a regular expression) that runs past the time-out. */
#define DUK_USE_CPP_EXCEPTIONS
#define DUK_USE_INTERRUPT_COUNTER
namespace platform::script {
bool ExecTimeoutCheck(void* udata);
bool NativeStackCheck();
}
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) (::platform::script::ExecTimeoutCheck(udata))
#define DUK_USE_NATIVE_STACK_CHECK() (::platform::script::NativeStackCheck())
