/*
 * Turns failures of POSIX socket and resolver calls into Winsock numbers and gives the texts for
 * such a number. A failing call's errno goes through a switch to a code, which is kept per thread
 * until the next store; a caller can read it back later and pass it to either text lookup. The two
 * texts come from separate constant tables searched by one helper, so a code may have one text and
 * lack the other. Resolver results have a switch of their own, which hands system errors to the
 * errno one. The stored code is the only state that changes.
 */
#include "platform/net/winsock_error.h"

#include <cerrno>
#include <netdb.h>

namespace platform::net {

namespace {

// One slot per thread, so a failure on one thread cannot overwrite the code another is about to
// read. It starts at 0 in each thread, and a successful call does not reset it here: the old code
// stays until something is stored.
thread_local int t_lastError = 0;

// A row of either text table. The texts are string literals, so the pointers stay valid for the
// whole run and nobody frees them.
struct CodeText {
  int code;
  const wchar_t* text;
};

// The socket classes' own descriptions, exactly as they are shown.
constexpr CodeText kDescriptions[] = {
    {10004, L"Interrupted function call.."},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions"},
    {10014, L"The nSockAddrLen argument is incorrect"},
    {10022, L"The socket has not been bound with Bind"},
    {10024, L"Too many open sockets"},
    {10035, L"The socket is marked as nonblocking and the Receive operation would block"},
    {10036, L"A blocking Windows Sockets operation is in progress"},
    {10037, L"Operation already in progress"},
    {10038, L"The descriptor is not a socket"},
    {10039, L"Destination address required."},
    {10040, L"The datagram was too large to fit into the specified buffer and was truncated"},
    {10041, L"Protocol wrong type for socket"},
    {10042, L"An unknown, invalid or unsupported option or level was specified in a socket option call"},
    {10043, L"Protocol not supported"},
    {10044, L"The support for the specified socket type does not exist in this address family"},
    {10045, L"The attempted operation is not supported for the type of object referenced"},
    {10047, L"An address incompatible with the requested protocol was used"},
    {10048, L"The specified address is already in use"},
    {10049, L"The specified address is not available from the local machine"},
    {10050, L"A socket operation encountered a dead network"},
    {10051, L"A socket operation was attempted to an unreachable network"},
    {10052, L"The host you were connected to crashed and rebooted"},
    {10053, L"An established connection was aborted by the software in your host machine"},
    {10054, L"A existing connection was forcibly closed by the remote host"},
    {10055, L"The Windows Sockets implementation reports a buffer deadlock"},
    {10056, L"The socket is already connected"},
    {10057, L"The socket is not connected"},
    {10058, L"The socket has been shut down; it is not possible to call Receive on a socket after ShutDown"},
    {10060, L"Attempt to connect timed out without establishing a connection"},
    {10061, L"The attempt to connect was rejected"},
    {10064, L"The socket operation failed because the destination host was down."},
    {10065, L"A socket operation was attempted to an unreachable host"},
    {10067, L"Too many processes"},
    {10091, L"Network subsystem is unavailable"},
    {10092, L"WINSOCK.DLL version out of range"},
    {10093, L"Successful WSAStartup not yet performed"},
    {10101, L"Graceful shutdown in progress"},
    {11001, L"Host not found. No such host is known"},
    {11002, L"Non-authoritative host not found. Please Retry"},
    {11003, L"A non-recoverable error occurred"},
    {11004, L"Valid name, no data record of requested type"},
};

// The operating system's messages for the codes the socket layer produces.
constexpr CodeText kSystemMessages[] = {
    {0, L"The operation completed successfully."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, L"Overlapped I/O operation is in progress."},
    {10004, L"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, L"The file handle supplied is not valid."},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, L"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, L"An invalid argument was supplied."},
    {10024, L"Too many open sockets."},
    {10035, L"A non-blocking socket operation could not be completed immediately."},
    {10036, L"A blocking operation is currently executing."},
    {10037, L"An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, L"An operation was attempted on something that is not a socket."},
    {10039, L"A required address was omitted from an operation on a socket."},
    {10040,
     L"A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or "
     L"the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041,
     L"A protocol was specified in the socket function call that does not support the semantics of the socket type "
     L"requested."},
    {10042, L"An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, L"The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, L"The support for the specified socket type does not exist in this address family."},
    {10045, L"The attempted operation is not supported for the type of object referenced."},
    {10046, L"The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, L"An address incompatible with the requested protocol was used."},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, L"The requested address is not valid in its context."},
    {10050, L"A socket operation encountered a dead network."},
    {10051, L"A socket operation was attempted to an unreachable network."},
    {10052,
     L"The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
     L"progress."},
    {10053, L"An established connection was aborted by the software in your host machine."},
    {10054, L"An existing connection was forcibly closed by the remote host."},
    {10055,
     L"An operation on a socket could not be performed because the system lacked sufficient buffer space or because a "
     L"queue was full."},
    {10056, L"A connect request was made on an already connected socket."},
    {10057,
     L"A request to send or receive data was disallowed because the socket is not connected and (when sending on a "
     L"datagram socket using a sendto call) no address was supplied."},
    {10058,
     L"A request to send or receive data was disallowed because the socket had already been shut down in that "
     L"direction with a previous shutdown call."},
    {10060,
     L"A connection attempt failed because the connected party did not properly respond after a period of time, or "
     L"established connection failed because connected host has failed to respond."},
    {10061, L"No connection could be made because the target machine actively refused it."},
    {10064, L"A socket operation failed because the destination host was down."},
    {10065, L"A socket operation was attempted to an unreachable host."},
    {10067,
     L"A Windows Sockets implementation may have a limit on the number of applications that may use it "
     L"simultaneously."},
    {10091,
     L"WSAStartup cannot function at this time because the underlying system it uses to provide network services is "
     L"currently unavailable."},
    {10092, L"The Windows Sockets version requested is not supported."},
    {10093, L"Either the application has not called WSAStartup, or WSAStartup failed."},
    {10101,
     L"Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown sequence."},
    {11001, L"No such host is known."},
    {11002,
     L"This is usually a temporary error during hostname resolution and means that the local server did not receive a "
     L"response from an authoritative server."},
    {11003, L"A non-recoverable error occurred during a database lookup."},
    {11004, L"The requested name is valid, but no data of the requested type was found."},
};

// Scans the table from the front and answers the first match, so rows need no order, but a second
// row with the same code would never be found. Taking the array by reference lets N be deduced, so
// a new row needs no count changed elsewhere. Null means no row; both callers turn it into an
// empty text before it leaves this file.
template <size_t N>
const wchar_t* Find(const CodeText (&table)[N], int code) {
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

}  // namespace

// Reads nothing but its argument and stores nothing, so it can be used without touching the
// thread's last error. Several errno values may fold into one code, so the original errno cannot
// be recovered from the result. For example, ECONNREFUSED gives 10061, for which both tables have
// a text.
int WsaFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return kWsaEintr;
    // A closed or invalid descriptor is reported as 10038, the same as a descriptor that is no
    // socket, and not as kWsaEbadf (10009).
    case EBADF: return kWsaEnotsock;
    case EACCES:
    case EPERM: return kWsaEacces;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    // The process's own descriptor limit and the system-wide one both become 10024.
    case EMFILE:
    case ENFILE: return kWsaEmfile;
#if EAGAIN != EWOULDBLOCK
    // On Linux the two names have the same value, and a second case label with that value would
    // not compile. The label is therefore added only where they differ.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return kWsaEwouldblock;
    // kWsaEinprogress (10036) is not used here, because its text speaks of a blocking operation
    // that is executing. A caller that waits on 10035 thus handles a pending connect and an empty
    // receive alike.
    case EINPROGRESS: return kWsaEwouldblock;  // a non-blocking connect under way
    case EALREADY: return kWsaEalready;
    case ENOTSOCK: return kWsaEnotsock;
    case EDESTADDRREQ: return kWsaEdestaddrreq;
    case EMSGSIZE: return kWsaEmsgsize;
    case EPROTOTYPE: return kWsaEprototype;
    case ENOPROTOOPT: return kWsaEnoprotoopt;
    case EPROTONOSUPPORT: return kWsaEprotonosupport;
    case ESOCKTNOSUPPORT: return kWsaEsocktnosupport;
    case EOPNOTSUPP: return kWsaEopnotsupp;
    // 10046 has a system message but no row among the short descriptions, so WsaDescription
    // answers an empty text for it.
    case EPFNOSUPPORT: return kWsaEpfnosupport;
    case EAFNOSUPPORT: return kWsaEafnosupport;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ENETRESET: return kWsaEnetreset;
    case ECONNABORTED: return kWsaEconnaborted;
    // Writing to a connection whose far end is gone may fail with either value, depending on
    // timing. Both become 10054, so callers test one code for a lost connection.
    case ECONNRESET:
    case EPIPE: return kWsaEconnreset;
    // Lack of socket buffers and lack of memory are both reported as 10055.
    case ENOBUFS:
    case ENOMEM: return kWsaEnobufs;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ESHUTDOWN: return kWsaEshutdown;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case EHOSTDOWN: return kWsaEhostdown;
    case EHOSTUNREACH: return kWsaEhostunreach;
    // An errno without a case becomes 10022, never 0, so a failure cannot be taken for success.
    default: return kWsaEinval;
  }
}

// Only returns the code. A caller that wants it as the thread's last error has to pass it to
// SetLastWsaError.
int WsaFromAddrInfo(int eai) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    // Some C libraries show this name only with extensions enabled, hence the guard. Without it,
    // such a result takes the default below.
    case EAI_NODATA: return kWsaNoData;
#endif
    case EAI_MEMORY: return kWsaEnobufs;
    case EAI_FAMILY: return kWsaEafnosupport;
    // EAI_SYSTEM means that the real cause is in errno, so this must run before another call on
    // the thread changes it. With errno at ECONNREFUSED the result is 10061.
    case EAI_SYSTEM: return WsaFromErrno(errno);
    default: return kWsaNoRecovery;
  }
}

int GetLastWsaError() { return t_lastError; }
// Stores the number as given, without mapping or checking it. This is the way in for codes that no
// errno leads to, such as 995 and 997.
void SetLastWsaError(int code) { t_lastError = code; }
int SetLastErrorFromErrno() {
  // errno is per thread too, so this has to run on the thread whose call failed. If errno is 0,
  // the stored code becomes 0 as well.
  t_lastError = WsaFromErrno(errno);
  return t_lastError;
}

// The result is never null and points to static text, so it may be kept but not freed. The codes
// 0, 995, 997, 10009 and 10046 have only a system message and give an empty text here.
const wchar_t* WsaDescription(int code) {
  const wchar_t* t = Find(kDescriptions, code);
  return t ? t : L"";
}

std::wstring SystemMessage(int code) {
  const wchar_t* t = Find(kSystemMessages, code);
  // A std::wstring must not be built from a null pointer, so a missing row is handled apart. The
  // caller gets its own copy of the text.
  return t ? std::wstring(t) : std::wstring();
}

}  // namespace platform::net
