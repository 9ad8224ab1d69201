/* Our additions to the engine's shipped configuration, placed where that configuration takes its
 * overrides. The engine is compiled as C++: its errors unwind as C++ exceptions, so the
 * destructors of host-object calls run when a script error passes through them. Every call into
 * a script can be interrupted after its time-out through the execution time-out check. */
#define DUK_USE_CPP_EXCEPTIONS
#define DUK_USE_INTERRUPT_COUNTER
namespace platform::script {
bool ExecTimeoutCheck(void* udata);
}
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) (::platform::script::ExecTimeoutCheck(udata))
