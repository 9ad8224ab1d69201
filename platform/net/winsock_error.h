#pragma once
// Winsock error codes, kept with their Windows values because the system prints and tests them,
// mapped from errno, and the two texts the system shows for them: its own short descriptions and
// the longer system message.
#include <cstdint>
#include <string>

namespace platform::net {

inline constexpr int kWsaOk = 0;
inline constexpr int kErrorOperationAborted = 995;  // ERROR_OPERATION_ABORTED
inline constexpr int kErrorIoPending = 997;         // ERROR_IO_PENDING / WSA_IO_PENDING
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEdestaddrreq = 10039;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEprototype = 10041;
inline constexpr int kWsaEnoprotoopt = 10042;
inline constexpr int kWsaEprotonosupport = 10043;
inline constexpr int kWsaEsocktnosupport = 10044;
inline constexpr int kWsaEopnotsupp = 10045;
inline constexpr int kWsaEpfnosupport = 10046;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEnetreset = 10052;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEisconn = 10056;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostdown = 10064;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaEproclim = 10067;
inline constexpr int kWsaSysnotready = 10091;
inline constexpr int kWsaVernotsupported = 10092;
inline constexpr int kWsaNotinitialised = 10093;
inline constexpr int kWsaEdiscon = 10101;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// The Winsock code for an errno value (0 for 0; unknown values become WSAEINVAL's neighbour
// class by best fit, else 10022).
int WsaFromErrno(int err);
// The Winsock code for a getaddrinfo/gethostbyname failure (EAI_* or h_errno).
int WsaFromAddrInfo(int eai);

// The calling thread's last Winsock error, as the socket code of this system reads it after a
// failed call. Set from errno by SetLastErrorFromErrno (call right after the failing call).
int GetLastWsaError();
void SetLastWsaError(int code);
int SetLastErrorFromErrno();  // maps errno, stores it and answers it

// The system's own short description of a Winsock code ("The attempt to connect was
// rejected", ...); empty when the code is not one of the described ones.
const wchar_t* WsaDescription(int code);
// The operating system's message for a code, without trailing line break; empty when none.
std::wstring SystemMessage(int code);

}  // namespace platform::net
