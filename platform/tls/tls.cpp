#include "platform/tls/tls.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/fs/open_beneath.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace platform::tls {

namespace {

namespace fs = platform::fs;

std::mutex g_storeLock;
std::string g_storeFolder;

constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kUnknownCredentials = 0x8009030D;
constexpr uint32_t kAlgorithmMismatch = 0x80090331;
constexpr uint32_t kInternalError = 0x80090304;
// A store file larger than this is not a certificate file.
constexpr off_t kMaxStoreFile = 1 << 20;

std::string StorePath(const std::string& store) { return StoreFolder() + "/" + store; }

// The regular files of a store folder, by name, so that the first match is always the same one.
// The folder is opened beneath the store root and its entries are taken as they are: a folder or
// a file that is a link leading out of the root is never read. With a fingerprint: what the
// listing saw of each file (identity, size, times), which changes whenever a file is written,
// replaced, added or removed, and the latest modification time among them.
bool ListFiles(const std::string& store, std::vector<std::string>& files, std::string* fingerprint = nullptr,
               timespec* newest = nullptr) {
  fs::UniqueFd root(fs::OpenDirectoryHandle(StoreFolder()));
  if (!root.Valid()) return false;
  fs::UniqueFd folder(fs::OpenBeneath(root.Get(), store, O_RDONLY | O_DIRECTORY));
  if (!folder.Valid()) return false;
  // Files are read by the folder's real place, which lies beneath the root.
  const std::string place = fs::PathOfDescriptor(folder.Get());
  if (place.empty()) return false;
  DIR* d = ::fdopendir(folder.Get());
  if (!d) return false;
  const int dirFd = folder.Release();  // the listing owns it now
  std::vector<std::pair<std::string, struct stat>> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kMaxStoreFile)
      continue;
    found.emplace_back(place + "/" + name, st);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [path, st] : found) {
    if (fingerprint) {
      const long long facts[] = {static_cast<long long>(st.st_dev),          static_cast<long long>(st.st_ino),
                                 static_cast<long long>(st.st_size),         static_cast<long long>(st.st_mtim.tv_sec),
                                 static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                                 static_cast<long long>(st.st_ctim.tv_nsec)};
      fingerprint->append(path).push_back('\0');
      fingerprint->append(reinterpret_cast<const char*>(facts), sizeof facts);
    }
    if (newest && (st.st_mtim.tv_sec > newest->tv_sec ||
                   (st.st_mtim.tv_sec == newest->tv_sec && st.st_mtim.tv_nsec > newest->tv_nsec)))
      *newest = st.st_mtim;
    files.push_back(std::move(path));
  }
  return true;
}

bool HasSuffix(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A store file to read: a link in its place is never followed.
BIO* OpenStoreFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
  if (!bio) ::close(fd);
  return bio;
}

// Every certificate of a PEM file, in file order; `storeFile`: one of a store's files.
std::vector<X509*> ReadCertificates(const std::string& path, bool storeFile = true) {
  std::vector<X509*> out;
  BIO* bio = storeFile ? OpenStoreFile(path) : BIO_new_file(path.c_str(), "r");
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  return out;
}

EVP_PKEY* ReadKey(const std::string& path) {
  BIO* bio = OpenStoreFile(path);
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  // No pass phrase: an encrypted key cannot be used unattended.
  static pem_password_cb* const kNoPassword = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, kNoPassword, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

std::string Digest(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(x, EVP_sha1(), md, &len) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string LibraryError() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e) {
    // The reason alone reads as a sentence ("no shared cipher"); the whole code otherwise.
    if (const char* reason = ERR_reason_error_string(e)) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

// Every certificate of every file of a store folder.
std::vector<X509*> ReadStore(const std::string& store) {
  std::vector<X509*> all;
  std::vector<std::string> files;
  if (!ListFiles(store, files)) return all;
  for (const auto& f : files) {
    if (HasSuffix(f, ".key")) continue;
    for (X509* x : ReadCertificates(f)) all.push_back(x);
  }
  return all;
}

void FreeAll(std::vector<X509*>& list) {
  for (X509* x : list) X509_free(x);
  list.clear();
}

// Handshake requests of the peer are accepted here; the owner checks the certificate itself.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// Keeps only the cipher suites whose secret bits lie within the bounds. False when none is left.
bool LimitCipherStrength(SSL_CTX* ctx, int minimum, int maximum) {
  if (minimum <= 0 && maximum <= 0) return true;
  std::string tls12, tls13;
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    int bits = SSL_CIPHER_get_bits(c, nullptr);
    if ((minimum > 0 && bits < minimum) || (maximum > 0 && bits > maximum)) continue;
    std::string& list = SSL_CIPHER_get_version(c) == std::string("TLSv1.3") ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(c);
  }
  if (tls12.empty() && tls13.empty()) return false;
  if (tls13.empty()) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  } else if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return false;
  }
  if (tls12.empty()) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  } else if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return false;
  }
  return true;
}

std::string CacheKey(const std::shared_ptr<Certificate>& cert, const CredentialOptions& o) {
  std::string key = cert ? cert->Sha1() : std::string();
  key += '|';
  key += o.client ? 'c' : 's';
  key += o.requestPeerCertificate ? 'v' : '-';
  key += std::to_string(o.minimumCipherBits) + '-' + std::to_string(o.maximumCipherBits) + '-' +
         std::to_string(o.maximumVersion);
  return key;
}

std::mutex g_credentialLock;
std::map<std::string, std::weak_ptr<Credentials>> g_credentials;

constexpr char kSessionIdContext[] = "orvik-ftp";

constexpr char kTls12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

}  // namespace

std::string StoreFolder() {
  {
    std::lock_guard<std::mutex> g(g_storeLock);
    if (!g_storeFolder.empty()) return g_storeFolder;
  }
  return text::ToUtf8(sysinfo::BesideProgram(L"Certificates"));
}

void SetStoreFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_storeLock);
  g_storeFolder = folder;
}

std::wstring EncodeThumbprint(const std::string& digest) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::wstring out;
  size_t i = 0;
  for (; i + 2 < digest.size(); i += 3) {
    uint32_t v = (uint8_t(digest[i]) << 16) | (uint8_t(digest[i + 1]) << 8) | uint8_t(digest[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += wchar_t(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = digest.size() - i;
  if (rest) {
    uint32_t v = uint8_t(digest[i]) << 16;
    if (rest == 2) v |= uint8_t(digest[i + 1]) << 8;
    out += wchar_t(kAlphabet[(v >> 18) & 63]);
    out += wchar_t(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out += wchar_t(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool DecodeThumbprint(const std::wstring& text, std::string& digest) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == L'=') --n;
  if (text.size() - n > 2 || n % 4 == 1) return false;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = text[i];
    int v;
    if (c >= L'A' && c <= L'Z') v = c - L'A';
    else if (c >= L'a' && c <= L'z') v = c - L'a' + 26;
    else if (c >= L'0' && c <= L'9') v = c - L'0' + 52;
    else if (c == L'+') v = 62;
    else if (c == L'/') v = 63;
    else return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Padding, when present, must be exactly what the length calls for.
  if (text.size() != n && (n + (text.size() - n)) % 4 != 0) return false;
  digest = std::move(out);
  return true;
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
  for (X509* x : chain_) X509_free(x);
}

namespace {

// Certificates found before, with the fingerprint of their store at the time: every protected
// connection looks its certificate up, and decoding the store's files again each time cost more
// than the handshake's own key exchange. File times move in coarse steps, so a store written in
// the last seconds could be written again with the same fingerprint: it is not kept until it has
// settled.
constexpr time_t kSettledSeconds = 2;
struct FoundCertificate {
  std::string fingerprint;
  std::shared_ptr<Certificate> certificate;
};
std::mutex g_foundLock;
std::map<std::string, FoundCertificate> g_found;

}  // namespace

std::shared_ptr<Certificate> Certificate::Find(const std::string& store, const std::string& sha1, uint32_t* error) {
  const std::string folder = StorePath(store);
  std::vector<std::string> files;
  std::string fingerprint;
  timespec newest{};
  if (!ListFiles(store, files, &fingerprint, &newest)) {
    if (error) *error = kPathNotFound;
    return nullptr;
  }
  std::string key = folder;
  key.push_back('\0');
  key += sha1;
  {
    std::lock_guard<std::mutex> g(g_foundLock);
    if (auto it = g_found.find(key); it != g_found.end()) {
      if (it->second.fingerprint == fingerprint) return it->second.certificate;
      g_found.erase(it);
    }
  }
  std::shared_ptr<Certificate> found = FindIn(files, store == "MY", sha1);
  if (!found) {
    if (error) *error = kVerifyNotFound;
    return nullptr;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (newest.tv_sec + kSettledSeconds > now.tv_sec) return found;
  std::lock_guard<std::mutex> g(g_foundLock);
  g_found[key] = FoundCertificate{std::move(fingerprint), found};
  return found;
}

std::shared_ptr<Certificate> Certificate::FindIn(const std::vector<std::string>& files, bool needKey,
                                                 const std::string& sha1) {
  for (const auto& f : files) {
    if (HasSuffix(f, ".key")) continue;
    std::vector<X509*> certs = ReadCertificates(f);
    for (size_t i = 0; i < certs.size(); ++i) {
      if (Digest(certs[i]) != sha1) continue;
      EVP_PKEY* key = nullptr;
      if (needKey) {
        key = ReadKey(f);
        if (!key) {
          std::string stem = f.substr(0, f.rfind('.'));
          key = ReadKey(stem + ".key");
        }
        if (!key) continue;  // a server certificate without its key cannot serve
      }
      std::shared_ptr<Certificate> found(new Certificate(certs[i], key));
      // The certificates after it in its file form its chain (a "full chain" file).
      for (size_t j = 0; j < certs.size(); ++j) {
        if (j < i) X509_free(certs[j]);
        else if (j > i) found->chain_.push_back(certs[j]);
      }
      return found;
    }
    for (X509* x : certs) X509_free(x);
  }
  return nullptr;
}

std::vector<std::shared_ptr<Certificate>> Certificate::LoadFile(const std::string& path) {
  std::vector<std::shared_ptr<Certificate>> out;
  for (X509* x : ReadCertificates(path, false)) out.emplace_back(new Certificate(x, nullptr));
  return out;
}

bool Certificate::LoadStore(const std::string& store, std::vector<std::shared_ptr<Certificate>>& out) {
  std::vector<std::string> files;
  if (!ListFiles(store, files)) return false;
  for (const auto& f : files) {
    if (HasSuffix(f, ".key")) continue;
    for (X509* x : ReadCertificates(f)) out.emplace_back(new Certificate(x, nullptr));
  }
  return true;
}

std::string Certificate::Sha1() const { return Digest(x509_); }

std::wstring Certificate::SimpleDisplayName() const {
  auto fromText = [](const ASN1_STRING* value) -> std::wstring {
    unsigned char* utf8 = nullptr;
    int n = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (n < 0) {
      ERR_clear_error();
      return {};
    }
    std::wstring text = text::FromUtf8(std::string(reinterpret_cast<char*>(utf8), size_t(n)));
    OPENSSL_free(utf8);
    return text;
  };
  const X509_NAME* subject = X509_get_subject_name(x509_);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) continue;
    std::wstring name = fromText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (!name.empty()) return name;
  }
  std::wstring email;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509_, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && email.empty(); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) email = fromText(g->d.rfc822Name);
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();
  return email;
}

std::string Certificate::Subject() const {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x509_), buf, sizeof buf);
  return buf;
}

Credentials::~Credentials() { SSL_CTX_free(ctx_); }

std::shared_ptr<Credentials> Credentials::Acquire(const std::shared_ptr<Certificate>& certificate,
                                                  const CredentialOptions& options, uint32_t* error) {
  const std::string key = CacheKey(certificate, options);
  std::lock_guard<std::mutex> g(g_credentialLock);
  if (auto it = g_credentials.find(key); it != g_credentials.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  // Drop what no session holds any more.
  for (auto it = g_credentials.begin(); it != g_credentials.end();)
    it = it->second.expired() ? g_credentials.erase(it) : std::next(it);

  auto fail = [&](uint32_t code, SSL_CTX* ctx) -> std::shared_ptr<Credentials> {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    if (error) *error = code;
    return nullptr;
  };
  SSL_CTX* ctx = SSL_CTX_new(options.client ? TLS_client_method() : TLS_server_method());
  if (!ctx) return fail(kInternalError, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (options.maximumVersion && SSL_CTX_set_max_proto_version(ctx, options.maximumVersion) != 1)
    return fail(kAlgorithmMismatch, ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 only with forward secrecy and an authenticated cipher: static RSA key exchange and
  // the CBC suites with their SHA-1 MACs are left out. TLS 1.3 keeps the library's own suites.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return fail(kAlgorithmMismatch, ctx);
  // Idle sessions give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (certificate) {
    if (SSL_CTX_use_certificate(ctx, certificate->Native()) != 1) return fail(kUnknownCredentials, ctx);
    for (X509* x : certificate->chain_)
      if (SSL_CTX_add1_chain_cert(ctx, x) != 1) return fail(kUnknownCredentials, ctx);
    if (certificate->NativeKey()) {
      if (SSL_CTX_use_PrivateKey(ctx, certificate->NativeKey()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return fail(kUnknownCredentials, ctx);
    } else if (!options.client) {
      return fail(kUnknownCredentials, ctx);
    }
  } else if (!options.client) {
    return fail(kUnknownCredentials, ctx);
  }
  if (!LimitCipherStrength(ctx, options.minimumCipherBits, options.maximumCipherBits))
    return fail(kAlgorithmMismatch, ctx);
  if (options.client) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kSessionIdContext),
                                   sizeof kSessionIdContext - 1);
    if (options.requestPeerCertificate) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAny);
  }
  std::shared_ptr<Credentials> made(new Credentials(ctx, certificate, options));
  g_credentials[key] = made;
  return made;
}

// A BIO method of a session's own: the session is the BIO's data, the BIO is ready once made.
static int CreateSessionBio(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

static BIO_METHOD* NewSessionBioMethod(const char* name, int (*read)(BIO*, char*, int),
                                       int (*write)(BIO*, const char*, int), long (*control)(BIO*, int, long, void*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m) {
    if (read) BIO_meth_set_read(m, read);
    if (write) BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, control);
    BIO_meth_set_create(m, &CreateSessionBio);
  }
  return m;
}

// The library's output: appended where the session says, so that the records of a large write
// land in the caller's buffer with no copy in between.
struct OutputSink {
  static int Write(BIO* bio, const char* data, int length) {
    auto* session = static_cast<Session*>(BIO_get_data(bio));
    if (!session || length < 0) return -1;
    (session->direct_ ? *session->direct_ : session->pending_).append(data, static_cast<size_t>(length));
    return length;
  }
  static long Control(BIO* bio, int command, long, void*) {
    auto* session = static_cast<Session*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return session ? static_cast<long>(session->pending_.size()) : 0;
      default: return 0;
    }
  }
  static const BIO_METHOD* Method() {
    static BIO_METHOD* method =
        NewSessionBioMethod("session output", nullptr, &OutputSink::Write, &OutputSink::Control);
    return method;
  }
};

// The library's input: the bytes kept by Feed first, then the caller's block of the current
// DecryptInto, read where it lies. An empty input reads as "try again", never as the end of the
// stream.
struct InputSource {
  static int Read(BIO* bio, char* data, int length) {
    auto* session = static_cast<Session*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!session || length <= 0) return 0;
    size_t n = 0;
    if (session->heldAt_ < session->held_.size()) {
      n = std::min(static_cast<size_t>(length), session->held_.size() - session->heldAt_);
      std::memcpy(data, session->held_.data() + session->heldAt_, n);
      session->heldAt_ += n;
      if (session->heldAt_ == session->held_.size()) {
        session->held_.clear();
        session->heldAt_ = 0;
      }
    } else if (session->spanLeft_) {
      n = std::min(static_cast<size_t>(length), session->spanLeft_);
      std::memcpy(data, session->span_, n);
      session->span_ += n;
      session->spanLeft_ -= n;
    }
    if (n == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    return static_cast<int>(n);
  }
  static long Control(BIO* bio, int command, long, void*) {
    auto* session = static_cast<Session*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING:
        return session ? static_cast<long>(session->held_.size() - session->heldAt_ + session->spanLeft_) : 0;
      default: return 0;
    }
  }
  static const BIO_METHOD* Method() {
    static BIO_METHOD* method =
        NewSessionBioMethod("session input", &InputSource::Read, nullptr, &InputSource::Control);
    return method;
  }
};

Session::Session(std::shared_ptr<Credentials> credentials) : credentials_(std::move(credentials)) {
  ssl_ = SSL_new(credentials_->Native());
  in_ = InputSource::Method() ? BIO_new(InputSource::Method()) : nullptr;
  out_ = OutputSink::Method() ? BIO_new(OutputSink::Method()) : nullptr;
  if (in_) BIO_set_data(in_, this);
  if (out_) BIO_set_data(out_, this);
  if (!ssl_ || !in_ || !out_) {
    BIO_free(in_);
    BIO_free(out_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    in_ = out_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, in_, out_);
  if (credentials_->IsClient()) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
}

Session::~Session() { SSL_free(ssl_); }

void Session::SetError() { lastError_ = LibraryError(); }

void Session::Drain(std::string& out) {
  if (pending_.empty()) return;
  out.append(pending_);
  pending_.clear();
}

size_t Session::PendingOutput() const { return ssl_ ? pending_.size() : 0; }

size_t Session::ReadOutput(void* buffer, size_t capacity) {
  if (!ssl_ || !capacity) return 0;
  const size_t n = std::min(capacity, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

Status Session::Handshake(const void* in, size_t length, std::string& out) {
  if (!ssl_) return Status::kError;
  if (length && !Feed(in, length)) return Status::kError;
  ERR_clear_error();
  size_t before = out.size();
  int r = SSL_do_handshake(ssl_);
  int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  if (r != 1 && e != SSL_ERROR_WANT_READ) SetError();
  Drain(out);  // an alert that goes with a failure is sent too
  if (r == 1) return Status::kOk;
  if (e == SSL_ERROR_WANT_READ) return out.size() > before ? Status::kContinueNeeded : Status::kIncompleteMessage;
  if (lastError_.empty()) lastError_ = "handshake failed";
  return Status::kError;
}

Status Session::Encrypt(const void* data, size_t length, std::string* out) {
  if (!ssl_) return Status::kError;
  if (shutdownSent_ || closed_) return Status::kClosed;
  const char* p = static_cast<const char*>(data);
  if (out) {
    // What was owed before goes first; the records follow in the caller's buffer.
    Drain(*out);
    out->reserve(out->size() + length + (length / kMaxMessage + 1) * (kHeaderSize + kTrailerSize));
    direct_ = out;
  }
  // One call for the whole run: the library cuts it into records itself, and keeps its record
  // buffer until the last one is out, where a call per record would take and release it (the
  // buffers are released between writes) each time.
  while (length) {
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, p, length, &written) != 1) {
      SetError();
      direct_ = nullptr;
      if (out) Drain(*out);
      return Status::kError;
    }
    p += written;
    length -= written;
  }
  direct_ = nullptr;
  return Status::kOk;
}

bool Session::Feed(const void* in, size_t length) {
  if (!ssl_) return false;
  if (!length) return true;
  if (heldAt_) {
    held_.erase(0, heldAt_);
    heldAt_ = 0;
  }
  held_.append(static_cast<const char*>(in), length);
  TrackRecords(static_cast<const unsigned char*>(in), length);
  return true;
}

Status Session::Read(void* buffer, size_t capacity, size_t* produced) {
  *produced = 0;
  if (!ssl_) return Status::kError;
  if (closed_) return Status::kClosed;
  // Called for every record: the queue is only cleared when it holds something, as clearing an
  // empty one still walks (and frees) all of its slots.
  if (ERR_peek_error() != 0) ERR_clear_error();
  if (SSL_read_ex(ssl_, buffer, capacity, produced) == 1) return Status::kOk;
  *produced = 0;
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ: return Status::kIncompleteMessage;
    case SSL_ERROR_ZERO_RETURN: closed_ = true; return Status::kClosed;
    default:
      SetError();
      if (lastError_.empty()) lastError_ = "bad record";
      return Status::kError;
  }
}

Status Session::DecryptInto(const void* in, size_t length, void* out, size_t capacity, size_t* produced) {
  *produced = 0;
  if (!ssl_) return Status::kError;
  if (length) {
    const auto from = reinterpret_cast<uintptr_t>(in), to = reinterpret_cast<uintptr_t>(out);
    const bool apart = to + capacity <= from || from + length <= to;
    // Written behind the bytes still to read by at least one record: the plain text of the
    // record that the last block left unfinished goes out first, and after it each record's
    // plain text is shorter than the record itself.
    const bool behind = to + kMaxMessage <= from;
    if (heldAt_ < held_.size() || SSL_pending(ssl_) > 0 || !(apart || behind)) {
      if (!Feed(in, length)) return Status::kError;
    } else {
      TrackRecords(static_cast<const unsigned char*>(in), length);
      span_ = static_cast<const char*>(in);
      spanLeft_ = length;
    }
  }
  if (!bulk_) {
    // A session read in blocks keeps its record buffer instead of freeing it after each record.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    bulk_ = true;
  }
  Status st = Status::kOk;
  auto* p = static_cast<char*>(out);
  while (*produced < capacity) {
    size_t got = 0;
    st = Read(p + *produced, capacity - *produced, &got);
    *produced += got;
    if (st != Status::kOk) break;
  }
  // What the library did not take (the block filled, or the stream closed) is kept.
  if (spanLeft_) {
    if (heldAt_) {
      held_.erase(0, heldAt_);
      heldAt_ = 0;
    }
    held_.append(span_, spanLeft_);
  }
  span_ = nullptr;
  spanLeft_ = 0;
  return st == Status::kIncompleteMessage ? Status::kOk : st;
}

Status Session::Decrypt(const void* in, size_t length, std::string& plain) {
  if (length && !Feed(in, length)) return Status::kError;
  for (;;) {
    size_t old = plain.size();
    plain.resize(old + kMaxMessage);
    size_t got = 0;
    Status st = Read(&plain[old], kMaxMessage, &got);
    plain.resize(old + got);
    if (st == Status::kOk) continue;
    return st == Status::kIncompleteMessage ? Status::kOk : st;
  }
}

void Session::TakeOutput(std::string& out) {
  if (ssl_) Drain(out);
}

bool Session::HasBufferedInput() const { return ssl_ && (heldAt_ < held_.size() || SSL_pending(ssl_) > 0) && !closed_; }

bool Session::HoldsPartialRecord() const { return ssl_ && !closed_ && headerHave_ > 0; }

void Session::TrackRecords(const unsigned char* p, size_t length) {
  // The library keeps the start of an incomplete record in its own buffer, where it cannot be
  // seen; the record framing of the received stream is followed here instead.
  while (length) {
    if (headerHave_ < kHeaderSize) {
      header_[headerHave_++] = *p++;
      --length;
      if (headerHave_ == kHeaderSize) {
        bodyLeft_ = (static_cast<size_t>(header_[3]) << 8) | header_[4];
        if (bodyLeft_ == 0) headerHave_ = 0;
      }
      continue;
    }
    const size_t take = std::min(length, bodyLeft_);
    bodyLeft_ -= take;
    p += take;
    length -= take;
    if (bodyLeft_ == 0) headerHave_ = 0;
  }
}

void Session::Shutdown(std::string& out) {
  if (!ssl_ || shutdownSent_) return;
  shutdownSent_ = true;
  ERR_clear_error();
  // Only our close notification is sent; the peer's answer is not waited for here.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
  Drain(out);
}

std::string Session::StateText() const { return ssl_ ? SSL_state_string_long(ssl_) : std::string(); }

bool Session::Resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

bool Session::ResumeFrom(const Session& other) {
  if (!ssl_ || !other.ssl_) return false;
  SSL_SESSION* session = SSL_get1_session(other.ssl_);
  if (!session) return false;
  bool ok = SSL_SESSION_is_resumable(session) == 1 && SSL_set_session(ssl_, session) == 1;
  SSL_SESSION_free(session);
  ERR_clear_error();
  return ok;
}

namespace {

// The algorithm identifiers of the connection information.
constexpr uint32_t kAlgDes = 0x6601, kAlgRc2 = 0x6602, kAlg3Des = 0x6603, kAlgRc4 = 0x6801;
constexpr uint32_t kAlgAes128 = 0x660E, kAlgAes192 = 0x660F, kAlgAes256 = 0x6610;
constexpr uint32_t kAlgChaCha20 = 0x6802;
constexpr uint32_t kAlgMd5 = 0x8003, kAlgSha1 = 0x8004, kAlgSha256 = 0x800C, kAlgSha384 = 0x800D, kAlgSha512 = 0x800E;
constexpr uint32_t kAlgRsaKeyx = 0xA400, kAlgDhEphem = 0xAA02, kAlgEcdh = 0xAA05, kAlgEcdhEphem = 0xAE06;

uint32_t CipherId(int nid) {
  switch (nid) {
    case NID_undef: return 0;
    case NID_des_cbc: return kAlgDes;
    case NID_rc2_cbc: return kAlgRc2;
    case NID_des_ede3_cbc: return kAlg3Des;
    case NID_rc4: return kAlgRc4;
    case NID_aes_128_cbc:
    case NID_aes_128_gcm:
    case NID_aes_128_ccm: return kAlgAes128;
    case NID_aes_192_cbc:
    case NID_aes_192_gcm: return kAlgAes192;
    case NID_aes_256_cbc:
    case NID_aes_256_gcm:
    case NID_aes_256_ccm: return kAlgAes256;
    case NID_chacha20_poly1305: return kAlgChaCha20;
    default: return 0xFFFF;  // known to be a cipher, not one that has a name here
  }
}

uint32_t HashId(int nid, uint32_t* bits) {
  switch (nid) {
    case NID_md5: *bits = 128; return kAlgMd5;
    case NID_sha1: *bits = 160; return kAlgSha1;
    case NID_sha256: *bits = 256; return kAlgSha256;
    case NID_sha384: *bits = 384; return kAlgSha384;
    case NID_sha512: *bits = 512; return kAlgSha512;
    default: *bits = 0; return 0;
  }
}

// The strength of a key-exchange group, in the bits its keys report.
uint32_t GroupBits(int nid) {
  switch (nid) {
    case NID_X25519: return 253;
    case NID_X448: return 448;
    case NID_X9_62_prime256v1: return 256;
    case NID_secp384r1: return 384;
    case NID_secp521r1: return 521;
    case NID_ffdhe2048: return 2048;
    case NID_ffdhe3072: return 3072;
    case NID_ffdhe4096: return 4096;
    case NID_ffdhe6144: return 6144;
    case NID_ffdhe8192: return 8192;
    default: return 0;
  }
}

}  // namespace

ConnectionInfo Session::Info() const {
  ConnectionInfo info;
  if (!ssl_ || !SSL_is_init_finished(ssl_)) return info;
  const bool client = credentials_->IsClient();
  switch (SSL_version(ssl_)) {
    case TLS1_VERSION: info.protocol = client ? 0x80 : 0x40; break;
    case TLS1_1_VERSION: info.protocol = client ? 0x200 : 0x100; break;
    case TLS1_2_VERSION: info.protocol = client ? 0x800 : 0x400; break;
    case TLS1_3_VERSION: info.protocol = client ? 0x2000 : 0x1000; break;
    default: info.protocol = 0; break;
  }
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  if (!c) return info;
  info.cipherName = SSL_CIPHER_get_name(c);
  info.cipher = CipherId(SSL_CIPHER_get_cipher_nid(c));
  info.cipherStrength = static_cast<uint32_t>(SSL_CIPHER_get_bits(c, nullptr));
  // AEAD suites carry no record MAC: their hash is the handshake's.
  int digest = SSL_CIPHER_get_digest_nid(c);
  if (digest == NID_undef) {
    if (const EVP_MD* md = SSL_CIPHER_get_handshake_digest(c)) digest = EVP_MD_get_type(md);
  }
  info.hash = HashId(digest, &info.hashStrength);
  int kx = SSL_CIPHER_get_kx_nid(c);
  EVP_PKEY* tmp = nullptr;
  int group = 0;
  bool ephemeral = SSL_get_tmp_key(ssl_, &tmp) == 1 || (client && SSL_get_peer_tmp_key(ssl_, &tmp) == 1);
  if (tmp) {
    info.exchangeStrength = static_cast<uint32_t>(EVP_PKEY_get_bits(tmp));
    group = EVP_PKEY_get_base_id(tmp);
    EVP_PKEY_free(tmp);
  } else if (uint32_t bits = GroupBits(SSL_get_negotiated_group(ssl_))) {
    // A TLS 1.2 server lets its ephemeral key go once the exchange is done: the group tells.
    ephemeral = true;
    info.exchangeStrength = bits;
  }
  ERR_clear_error();
  if (kx == NID_kx_rsa) {
    info.exchange = kAlgRsaKeyx;
    EVP_PKEY* pub = client ? nullptr : SSL_get_privatekey(ssl_);
    X509* peer = client ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (!pub && peer) pub = X509_get0_pubkey(peer);
    if (pub) info.exchangeStrength = static_cast<uint32_t>(EVP_PKEY_get_bits(pub));
  } else if (kx == NID_kx_dhe || kx == NID_kx_dhe_psk || group == EVP_PKEY_DH || group == EVP_PKEY_DHX) {
    info.exchange = kAlgDhEphem;
  } else if (kx == NID_kx_ecdhe || kx == NID_kx_ecdhe_psk || kx == NID_kx_any) {
    info.exchange = ephemeral ? kAlgEcdhEphem : kAlgEcdh;
  } else {
    info.exchange = 0xFFFF;
  }
  return info;
}

bool Session::HasPeerCertificate() const { return ssl_ && SSL_get0_peer_certificate(ssl_) != nullptr; }

uint32_t Session::VerifyPeerIssuedBy(const Certificate& issuer) const {
  X509* peer = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
  if (!peer) return kVerifyNoCertificate;
  EVP_PKEY* key = X509_get0_pubkey(issuer.Native());
  bool ok = X509_check_issued(issuer.Native(), peer) == X509_V_OK && key && X509_verify(peer, key) == 1;
  ERR_clear_error();
  return ok ? 0 : kVerifySignature;
}

uint32_t Session::VerifyPeerChain(bool serverUse, std::string* reason) const {
  X509* peer = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
  if (!peer) {
    if (reason) *reason = "peer did not return a certificate";
    return kVerifyNoCertificate;
  }
  std::vector<X509*> roots = ReadStore("ROOT");
  std::vector<X509*> intermediates = ReadStore("CA");
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  uint32_t result = kVerifyChaining;
  if (store && untrusted && ctx) {
    for (X509* x : roots) X509_STORE_add_cert(store, x);
    for (X509* x : intermediates) sk_X509_push(untrusted, x);
    if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) sk_X509_push(untrusted, sk_X509_value(sent, i));
    }
    if (X509_STORE_CTX_init(ctx, store, peer, untrusted) == 1) {
      X509_STORE_CTX_set_purpose(ctx, serverUse ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
      if (X509_verify_cert(ctx) == 1) {
        result = 0;
      } else {
        if (reason) *reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        switch (X509_STORE_CTX_get_error(ctx)) {
          case X509_V_ERR_CERT_HAS_EXPIRED:
          case X509_V_ERR_CERT_NOT_YET_VALID: result = kVerifyExpired; break;
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_CERT_UNTRUSTED: result = kVerifyUntrustedRoot; break;
          case X509_V_ERR_INVALID_PURPOSE: result = kVerifyWrongUsage; break;
          case X509_V_ERR_CERT_SIGNATURE_FAILURE: result = kVerifySignature; break;
          default: result = kVerifyChaining; break;
        }
      }
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);  // the certificates are freed below or belong to the session
  X509_STORE_free(store);   // it holds its own references
  FreeAll(roots);
  FreeAll(intermediates);
  ERR_clear_error();
  return result;
}

}  // namespace platform::tls
