#pragma once
// One TLS session on one TCP connection: the control connection after "AUTH", or one protected
// data connection. Set up in the order construct, LoadCertificate, LoadCredentials, handshake;
// then every outgoing byte goes through EncryptMessage and every received byte through
// DecryptMessage; ActiveShutDown (or ShutDown) sends the close notification. Every failure is a
// thrown CSecurityContextException. The object takes no lock: its owner uses it from one
// connection and never runs two of its operations at once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "keelson/runtime/core/byte_buffer.h"
#include "keelson/runtime/core/exception.h"

namespace platform::tls {
class Certificate;
class Credentials;
class Session;
}  // namespace platform::tls

namespace halyard {

class CBlockingSocketEngine;
class CFTPUser;

// Status values of the security layer, with the values the system prints and stores.
inline constexpr uint32_t kSecEOk = 0x00000000;
inline constexpr uint32_t kSecIContinueNeeded = 0x00090312;
inline constexpr uint32_t kSecIContextExpired = 0x00090317;
inline constexpr uint32_t kSecIRenegotiate = 0x00090321;
inline constexpr uint32_t kSecEInsufficientMemory = 0x80090300;
inline constexpr uint32_t kSecEInvalidHandle = 0x80090301;
inline constexpr uint32_t kSecEUnsupportedFunction = 0x80090302;
inline constexpr uint32_t kSecEInternalError = 0x80090304;
inline constexpr uint32_t kSecEUnknownCredentials = 0x8009030D;
inline constexpr uint32_t kSecENoCredentials = 0x8009030E;
inline constexpr uint32_t kSecEContextExpired = 0x80090317;
inline constexpr uint32_t kSecEIncompleteMessage = 0x80090318;
inline constexpr uint32_t kSecEUntrustedRoot = 0x80090325;
inline constexpr uint32_t kSecEIllegalMessage = 0x80090326;
inline constexpr uint32_t kSecECertUnknown = 0x80090327;
inline constexpr uint32_t kSecECertExpired = 0x80090328;
inline constexpr uint32_t kSecEDecryptFailure = 0x80090330;
inline constexpr uint32_t kSecEAlgorithmMismatch = 0x80090331;
inline constexpr uint32_t kCryptENotFound = 0x80092004;
inline constexpr uint32_t kTrustECertSignature = 0x80096004;
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;

// Where the records of protected connections are made: in this process, through the library (the
// kernel's TLS offload is not used). Said once in the server log at start-up.
inline constexpr const wchar_t* kRecordLayerStartupText =
    L"Kernel TLS is not in use: protected connections are encrypted by user-space TLS ";

// DecryptMessage's status.
inline constexpr int kDecryptIncomplete = 0;   // no whole record yet: wait for more bytes
inline constexpr int kDecryptClosed = 1;       // the peer sent its close notification
inline constexpr int kDecryptRenegotiate = 2;  // never given: renegotiation is refused
inline constexpr int kDecryptData = 3;         // plain text decrypted

// Protocol bits of the connection information.
inline constexpr uint32_t kProtTls10Server = 0x40, kProtTls10Client = 0x80;
inline constexpr uint32_t kProtTls11Server = 0x100, kProtTls11Client = 0x200;
inline constexpr uint32_t kProtTls12Server = 0x400, kProtTls12Client = 0x800;
inline constexpr uint32_t kProtTls13Server = 0x1000, kProtTls13Client = 0x2000;

class CSecurityContextException : public CException {
 public:
  // A text (status 0).
  explicit CSecurityContextException(const std::wstring& text);
  // A status code (empty text).
  explicit CSecurityContextException(uint32_t status);
  // A status with the library's own text for the failure.
  CSecurityContextException(uint32_t status, const std::wstring& text);

  virtual const char* GetRuntimeClass() const { return "CSecurityContextException"; }
  // GetErrorMessage gives its own text when it has one, else the system text of its status,
  // trimmed of white space.
  uint32_t GetStatus() const { return m_nStatus; }
  const std::wstring& GetText() const { return m_strText; }

 protected:
  std::wstring MessageText() const override;

 private:
  uint32_t m_nStatus;
  std::wstring m_strText;
};

// The settings a context reads: the server's settings record unless the owner gives its own.
struct CSecuritySettings {
  int32_t nAuthType = 0;
  int32_t nMinimumCipherStrength = 0;    // bits; 0 = library default
  int32_t nMaximumCipherStrength = 0;    // bits; 0 = no upper bound
  int32_t nCertificateVerification = 0;  // 0 none; 1 peer certificate and chain; 2 and issuer
  std::wstring strServerCert;            // Base64 SHA-1 thumbprint, "=" padding optional
  std::wstring strIssuerCert;

  // A copy of the running server's settings (defaults when no server runs).
  static CSecuritySettings FromServer();
};

// The negotiated algorithms, filled when a handshake completes.
struct CSecurityConnectionInfo {
  uint32_t dwProtocol = 0;
  uint32_t aiCipher = 0;
  uint32_t dwCipherStrength = 0;
  uint32_t aiHash = 0;
  uint32_t dwHashStrength = 0;
  uint32_t aiExch = 0;
  uint32_t dwExchStrength = 0;
};

// One encrypted record (or the bytes of a close notification): a malloc'ed block that its final
// owner frees with free(); an overlapped send takes it over.
struct CSecurityChunk {
  char* pBuffer = nullptr;
  uint32_t nLength = 0;
};
// Chunk number (0, 1, 2 ... in sending order) -> block.
using CSecurityChunkMap = std::map<int, CSecurityChunk>;
// Frees every block of the map and empties it.
void FreeSecurityChunks(CSecurityChunkMap& chunks);

class CSecurityContext {
 public:
  CSecurityContext();
  explicit CSecurityContext(const CSecuritySettings& settings);
  virtual ~CSecurityContext();
  CSecurityContext(const CSecurityContext&) = delete;
  CSecurityContext& operator=(const CSecurityContext&) = delete;

  // Finds the server certificate named by SERVER_CERT in the certificate store. Throws
  // "Server Certificate String is Empty", or the status of a missing store or certificate.
  void LoadCertificate();
  // Acquires the credentials of the loaded certificate for the server (false) or client side.
  void LoadCredentials(bool clientSide);
  // Run the whole handshake over the socket (its Send and Receive only); established is 1 after.
  void ServerHandshake(CBlockingSocketEngine& socket);
  void ClientHandshake(CBlockingSocketEngine& socket);
  // The same handshake driven by an owner that does its own non-blocking I/O, so that no thread
  // waits for the peer. BeginHandshake starts it (the client side's hello is appended to `out`);
  // ContinueHandshake takes the bytes of one receive (none: the peer closed its side) and appends
  // what must be sent to `out`, also when it throws (an alert); true once established.
  void BeginHandshake(std::string& out);
  bool ContinueHandshake(const char* bytes, size_t length, std::string& out);

  // Splits the data into records of at most the maximum message size, each in its own block,
  // numbered from 0 in the map (bytes the layer still owes the peer, such as an alert, come
  // first). Status 1 when all was encrypted, 0 when the context has expired; a length of 0 adds
  // nothing. Other failures free what the map got from this call and throw.
  void EncryptMessage(const void* bytes, uint32_t length, CSecurityChunkMap& chunks, int& status);
  // The same, the records (and what the layer owed the peer before them) appended to `out`, for
  // an owner that sends them in one piece; on a failure `out` is as it was.
  void EncryptInto(const void* bytes, size_t length, std::string& out, int& status);
  // Takes the received bytes (none: go on with the bytes kept) and answers the plain text of
  // every whole record among them; status as the kDecrypt values. Bytes that came with the last
  // handshake message are kept and decrypted by the first call. Throws when a record is bad.
  CByteBuffer DecryptMessage(const void* bytes, int32_t length, int& status);
  // The same into the owner's block, with no buffer of its own: `plain` may be the block the
  // bytes were received in, when they lie at least GetMaximumMessage() bytes into it. A full
  // block (produced == capacity) may leave plain text for a call without bytes.
  void DecryptInto(const void* bytes, size_t length, char* plain, size_t capacity, size_t& produced, int& status);
  // True while received bytes are kept that a call of DecryptMessage without bytes may turn into
  // plain text (for instance a command sent together with the client's last handshake message).
  bool HasBufferedInput() const;
  // True when the received bytes end inside a record: called once the connection has ended and
  // everything whole has been decrypted, it tells a cut-off stream from a finished one.
  bool HasPartialRecord() const;
  // Moves the bytes the layer owes the peer outside any record the owner asked for into the map.
  void TakePendingOutput(CSecurityChunkMap& chunks);

  // The closing sequence: sends the close notification; never throws; established becomes 0.
  void ActiveShutDown(CBlockingSocketEngine& socket);
  // The same, after DecryptMessage reported the peer's close notification.
  void ShutDown(CBlockingSocketEngine& socket);
  // The close notification as a chunk for an owner that sends through its own ordered queue
  // (nothing when not established); established becomes 0.
  void CloseNotify(CSecurityChunkMap& chunks);

  std::wstring GetProtocol() const;
  std::wstring GetCipher() const;
  std::wstring GetHash() const;
  std::wstring GetExchange() const;

  bool IsEstablished() const { return m_nEstablished == 1; }
  int32_t GetEstablished() const { return m_nEstablished; }
  const CSecurityConnectionInfo& GetConnectionInfo() const { return m_ConnectionInfo; }
  uint32_t GetMaximumMessage() const { return m_nMaximumMessage; }
  uint32_t GetHeaderSize() const { return m_nHeader; }
  uint32_t GetTrailerSize() const { return m_nTrailer; }
  // The session user, set by the owner after the handshake; read by the closing sequence.
  void SetUser(CFTPUser* user) { m_pUser = user; }
  CFTPUser* GetUser() const { return m_pUser; }
  const std::wstring& GetTargetName() const { return m_strTargetName; }

 private:
  void SendSecurityToken(CBlockingSocketEngine& socket, const char* bytes, int length);
  void ReceiveSecurityToken(CBlockingSocketEngine& socket, int timeoutSeconds);
  int EstablishSecurityContext(CBlockingSocketEngine& socket);
  // One step over the kept handshake bytes: 0 incomplete, 1 continue, 2 done; the bytes to send
  // are left in `token` (an alert too, when it throws).
  int StepHandshake(std::string& token);
  // Logs the outcome of a step whose bytes have left and, once complete, checks the peer.
  int FinishStep(int result);
  int StepAndTake(std::string& out);
  void RunHandshake(CBlockingSocketEngine& socket);
  void CompleteHandshake();
  void CheckPeerCertificate();
  int NegotiateActiveShutdownSeq(CBlockingSocketEngine& socket);
  // Appends the bytes the library has ready as one block under the next chunk number.
  void TakeChunk(CSecurityChunkMap& chunks);

  CSecuritySettings m_Settings;
  CFTPUser* m_pUser = nullptr;
  std::wstring m_strTargetName;
  CSecurityConnectionInfo m_ConnectionInfo;
  int32_t m_nEstablished = 0;
  bool m_bFirstStep = false;
  bool m_bClientSide = false;
  bool m_bCertificateLoaded = false;
  std::shared_ptr<platform::tls::Certificate> m_pCertificate;
  std::shared_ptr<platform::tls::Credentials> m_pCredentials;
  std::unique_ptr<platform::tls::Session> m_pSession;
  std::string m_strHandshake;  // received handshake bytes not yet handed to the library
  uint32_t m_nMaximumMessage = 0;
  uint32_t m_nHeader = 0;
  uint32_t m_nTrailer = 0;
};

}  // namespace halyard
