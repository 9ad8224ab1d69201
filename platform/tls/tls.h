#pragma once
// TLS through OpenSSL, shaped as a token loop: the caller hands in whatever bytes it received and
// sends whatever bytes come out, so the session never touches a socket. Handshake steps answer
// complete, continue needed (send the token, read more) or incomplete message (read more).
//
// The certificate store is a folder with three sub-folders of PEM files: "MY" (server
// certificates with their private keys), "CA" (intermediate authorities) and "ROOT" (trusted
// roots). A certificate is named by the SHA-1 digest of its DER form.
//
// Server credentials are shared: one library context per certificate and options, with one
// session cache, so a data connection may resume the control connection's session.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The library's own types, declared as its headers declare them.
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct bio_st;

namespace platform::tls {

// The store's root folder: "Certificates" in the program folder unless set here (empty resets).
std::string StoreFolder();
void SetStoreFolder(const std::string& folder);

// Standard Base64 of a digest, without "=" padding, and its decoding (padding optional; white
// space, other characters or a bad length give false).
std::wstring EncodeThumbprint(const std::string& digest);
bool DecodeThumbprint(const std::wstring& text, std::string& digest);

class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The first certificate of a store folder ("MY", "CA", "ROOT") whose SHA-1 digest is the one
  // given. For "MY" the private key must be in the same file or in "<file stem>.key". Null and
  // *error set when not found (0x80092004) or when the folder cannot be read (3).
  static std::shared_ptr<Certificate> Find(const std::string& store, const std::string& sha1, uint32_t* error);
  // Every certificate of one PEM file (tests and tools).
  static std::vector<std::shared_ptr<Certificate>> LoadFile(const std::string& path);
  // Every certificate of every file of a store folder, without keys, read only. False when the
  // folder cannot be read.
  static bool LoadStore(const std::string& store, std::vector<std::shared_ptr<Certificate>>& out);

  std::string Sha1() const;
  std::string Subject() const;
  // The short name a certificate is shown by: the subject's common name, else its organisational
  // unit, else its organisation, else its e-mail address (subject, then alternative names); ""
  // when it has none of them.
  std::wstring SimpleDisplayName() const;
  bool HasKey() const { return key_ != nullptr; }
  x509_st* Native() const { return x509_; }
  evp_pkey_st* NativeKey() const { return key_; }

 private:
  friend class Credentials;
  // The first certificate of the files with that digest (and its key when one is needed).
  static std::shared_ptr<Certificate> FindIn(const std::vector<std::string>& files, bool needKey,
                                             const std::string& sha1);
  Certificate(x509_st* x509, evp_pkey_st* key) : x509_(x509), key_(key) {}
  x509_st* x509_;
  evp_pkey_st* key_;
  std::vector<x509_st*> chain_;  // the certificates that followed it in its file
};

struct CredentialOptions {
  bool client = false;
  bool requestPeerCertificate = false;  // server side: ask the client for its certificate
  int minimumCipherBits = 0;            // 0: no lower bound
  int maximumCipherBits = 0;            // 0: no upper bound
  int maximumVersion = 0;               // protocol version (0x0303 TLS 1.2); 0: the newest there is
};

class Credentials {
 public:
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The credentials of a certificate with its key (optional on the client side). The same
  // certificate and options give the same object while it is in use, so the session cache is
  // shared. Null and *error set when the key does not match or no cipher is left.
  static std::shared_ptr<Credentials> Acquire(const std::shared_ptr<Certificate>& certificate,
                                              const CredentialOptions& options, uint32_t* error);
  bool IsClient() const { return options_.client; }
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  Credentials(ssl_ctx_st* ctx, std::shared_ptr<Certificate> certificate, const CredentialOptions& options)
      : ctx_(ctx), certificate_(std::move(certificate)), options_(options) {}
  ssl_ctx_st* ctx_;
  std::shared_ptr<Certificate> certificate_;
  CredentialOptions options_;
};

enum class Status {
  kOk,                 // handshake complete / record work done
  kContinueNeeded,     // send the output, then read more
  kIncompleteMessage,  // read more
  kClosed,             // the peer sent its close notification
  kError,
};

// The negotiated algorithms as the system's connection information gives them: protocol bit
// (0x400 TLS 1.2 server, 0x1000 TLS 1.3 server, client bits twice those), algorithm
// identifiers (0xFFFF: an algorithm without an identifier here) and strengths in bits.
struct ConnectionInfo {
  uint32_t protocol = 0;
  uint32_t cipher = 0;
  uint32_t cipherStrength = 0;
  uint32_t hash = 0;
  uint32_t hashStrength = 0;
  uint32_t exchange = 0;
  uint32_t exchangeStrength = 0;
  std::string cipherName;  // the library's name of the cipher suite
};

// Verification of a peer certificate, with the system's status values (0 = good).
inline constexpr uint32_t kVerifyNotFound = 0x80092004;
inline constexpr uint32_t kVerifySignature = 0x80096004;
inline constexpr uint32_t kVerifyExpired = 0x800B0101;
inline constexpr uint32_t kVerifyUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kVerifyChaining = 0x800B010A;
inline constexpr uint32_t kVerifyWrongUsage = 0x800B0110;
inline constexpr uint32_t kVerifyNoCertificate = 0x8009030E;

class Session {
 public:
  explicit Session(std::shared_ptr<Credentials> credentials);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One handshake step over the bytes received since the last step (they are all taken; what
  // follows the last handshake message stays for Decrypt). Output to send is appended to `out`.
  Status Handshake(const void* in, size_t length, std::string& out);
  // Encrypts the data into records of at most kMaxMessage bytes of plain text, appended to `out`,
  // or left waiting for ReadOutput when `out` is null. kClosed once the close notification left.
  Status Encrypt(const void* data, size_t length, std::string* out);
  // Takes the received bytes and appends the plain text of every whole record to `plain`:
  // kOk (some or none), kClosed (close notification seen; plain text before it delivered), or
  // kError (the connection cannot go on).
  Status Decrypt(const void* in, size_t length, std::string& plain);
  // The same in two steps: hand in received bytes, then read plain text into a caller's block
  // (kOk with *produced > 0, kIncompleteMessage when no whole record is left, kClosed, kError).
  bool Feed(const void* in, size_t length);
  Status Read(void* buffer, size_t capacity, size_t* produced);
  // The same over a block of received bytes that is read where it lies (nothing of it is kept
  // unless a record was left over): the plain text of every whole record goes into `out`. `out`
  // may be the block itself when it starts at least kMaxMessage bytes before the received bytes
  // (else they are copied first). kOk (*produced may be 0), kClosed or kError; a full `out` may
  // leave plain text for a call without bytes.
  Status DecryptInto(const void* in, size_t length, void* out, size_t capacity, size_t* produced);
  // Bytes the library owes the peer (alerts, key updates), appended to `out`.
  void TakeOutput(std::string& out);
  // The same without a copy: how many bytes wait, and reading them into a caller's block.
  size_t PendingOutput() const;
  size_t ReadOutput(void* buffer, size_t capacity);
  bool HasBufferedInput() const;
  // True while the received bytes end inside a record (a record cut short, when the connection
  // ends here).
  bool HoldsPartialRecord() const;
  // Writes the close notification into `out` (once).
  void Shutdown(std::string& out);

  bool Resumed() const;
  // Client side, before the handshake: offers the session that another client session holds.
  bool ResumeFrom(const Session& other);
  ConnectionInfo Info() const;
  // The library's text for the last failure (for log lines).
  std::string LastError() const { return lastError_; }
  // The library's text for where the handshake stands ("SSL negotiation finished successfully").
  std::string StateText() const;

  // The peer's certificate checks: present; issued (signed) by `issuer`; a chain to a trusted
  // "ROOT" certificate (intermediates from the peer and from "CA") valid for client or server use.
  bool HasPeerCertificate() const;
  uint32_t VerifyPeerIssuedBy(const Certificate& issuer) const;
  // `reason`, when given, receives the library's text of a failure.
  uint32_t VerifyPeerChain(bool serverUse, std::string* reason = nullptr) const;

  static constexpr size_t kHeaderSize = 5;
  static constexpr size_t kMaxMessage = 16384;
  static constexpr size_t kTrailerSize = 320;  // the largest record expansion beyond the header

 private:
  void Drain(std::string& out);
  void SetError();
  void TrackRecords(const unsigned char* p, size_t length);
  std::shared_ptr<Credentials> credentials_;
  ssl_st* ssl_ = nullptr;
  bio_st* in_ = nullptr;   // what the library reads from
  bio_st* out_ = nullptr;  // what the library writes to: into pending_, or straight into direct_
  std::string pending_;
  std::string* direct_ = nullptr;
  friend struct OutputSink;
  friend struct InputSource;
  // Received bytes not yet taken by the library: those handed to Feed, from heldAt_ on, then
  // the caller's block during DecryptInto.
  std::string held_;
  size_t heldAt_ = 0;
  const char* span_ = nullptr;
  size_t spanLeft_ = 0;
  bool bulk_ = false;
  bool closed_ = false;
  bool shutdownSent_ = false;
  std::string lastError_;
  // The record the received bytes end in: its header so far, and its body bytes still to come.
  unsigned char header_[kHeaderSize] = {};
  size_t headerHave_ = 0;
  size_t bodyLeft_ = 0;
};

}  // namespace platform::tls
