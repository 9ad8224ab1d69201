/*
 * Turns numeric codes into readable text in two ways. Security and certificate status codes are
 * looked up in a fixed table, while a Winsock code is first traced back to an errno value, whose
 * text then comes from the C library. Neither way keeps state between calls.
 */
#include "platform/tls/status_text.h"

#include <cerrno>
#include <cstring>

#include "platform/net/winsock_error.h"
#include "platform/text/text.h"

namespace platform::tls {

namespace {

namespace net = platform::net;
namespace text = platform::text;

struct CodeText {
  uint32_t code;
  const wchar_t* text;
};

// Searched from the top, so the order is free as long as the codes stay distinct. The same text
// may stand under two codes, as for 0x00090317 and 0x80090317.
constexpr CodeText kMessages[] = {
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {5, L"Access is denied."},
    {13, L"The data is invalid."},
    {0x00090312, L"The function completed successfully, but must be called again to complete the context"},
    {0x00090317, L"The context has expired and can no longer be used."},
    {0x00090321, L"The context data must be renegotiated with the peer."},
    {0x80090302, L"The function requested is not supported"},
    {0x80090304, L"The Local Security Authority cannot be contacted"},
    {0x8009030D, L"The credentials supplied to the package were not recognized"},
    {0x8009030E, L"No credentials are available in the security package"},
    {0x80090317, L"The context has expired and can no longer be used."},
    {0x80090318, L"The supplied message is incomplete. The signature was not verified."},
    {0x80090325, L"The certificate chain was issued by an authority that is not trusted."},
    {0x80090326, L"The message received was unexpected or badly formatted."},
    {0x80090327, L"An unknown error occurred while processing the certificate."},
    {0x80090328, L"The received certificate has expired."},
    {0x80090330, L"The specified data could not be decrypted."},
    {0x80090331, L"The client and server cannot communicate, because they do not possess a common algorithm."},
    {0x80092004, L"Cannot find object or property."},
    {0x80096004, L"The signature of the certificate cannot be verified."},
    {0x800B0101,
     L"A required certificate is not within its validity period when verifying against the current system clock or the "
     L"timestamp in the signed file."},
    {0x800B0109,
     L"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
     L"provider."},
    {0x800B010A, L"A certificate chain could not be built to a trusted root authority."},
    {0x800B0110, L"The certificate is not valid for the requested usage."},
};

}  // namespace

std::wstring SocketErrorText(int code) {
  // 0 means that no errno has been found yet; real errno values are positive.
  int err = 0;
  switch (code) {
    // The codes several errno values share, and those no errno maps to.
    case net::kWsaEinval: err = EINVAL; break;
    case net::kWsaEacces: err = EACCES; break;
    case net::kWsaEwouldblock: err = EAGAIN; break;
    case net::kWsaEnotsock: err = ENOTSOCK; break;
    case net::kWsaEmfile: err = EMFILE; break;
    case net::kErrorOperationAborted: err = ECANCELED; break;
    // Runs the mapping backwards: a candidate errno is converted and compared with the code, and
    // the first match stays because err is then no longer 0. For 10054, ECONNRESET matches at once
    // and the later candidates are passed over.
    default:
      // The connection's own errors first: several lesser ones share their codes.
      for (int e : {ECONNRESET, ECONNABORTED, ECONNREFUSED, ETIMEDOUT, ENOTCONN, ESHUTDOWN, ENETDOWN, ENETUNREACH,
                    ENETRESET, EHOSTUNREACH, EHOSTDOWN, ENOBUFS, EADDRINUSE, EADDRNOTAVAIL, EISCONN, EMSGSIZE})
        if (!err && net::WsaFromErrno(e) == code) err = e;
      // The rest of the errno range, lowest value first, when the list above gave nothing.
      for (int e = 1; e < 256 && !err; ++e)
        if (net::WsaFromErrno(e) == code) err = e;
      break;
  }
  // Code 99999 ends here: no errno converts to it, so the number itself is shown.
  if (err == 0) return text::Format(L"Socket error %d", code);
  // A local buffer, so that threads asking at the same time do not share one.
  char buffer[256];
  // The GNU strerror_r answers its own text, which need not be the buffer.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  return text::FromUtf8(message ? message : "");
}

std::wstring StatusMessage(uint32_t code) {
  for (const auto& e : kMessages)
    if (e.code == code) return e.text;
  return {};
}

}  // namespace platform::tls
