#pragma once
// Certificates made with the openssl command for the tests of the TLS layer: a test root with a
// server and a client certificate, another root with a client certificate, and a self-signed
// server certificate. Every file lands in a fresh temporary folder that is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tls_test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

class TestCertificates {
 public:
  TestCertificates() {
    char pattern[] = "/tmp/orvik-tls-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const std::string script = R"(
set -e
cd ")" + dir_ + R"("
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
root() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name issuer usage cn
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$4" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=%s\nsubjectAltName=DNS:localhost\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 30 \
    -extfile "$1.ext" 2>/dev/null
}
root ca "Orvik Test Root"
root other "Orvik Other Root"
leaf server ca serverAuth localhost
leaf client ca clientAuth "test client"
leaf otherclient other clientAuth "other client"
leaf clientonly ca clientAuth "client usage only"
openssl req -x509 -newkey EC -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key -out self.pem -days 30 \
  -subj /CN=selfsigned 2>/dev/null
)";
    const std::string scriptPath = dir_ + "/make.sh";
    WriteAll(scriptPath, script);
    if (std::system(("sh " + scriptPath).c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  ~TestCertificates() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Pem(const std::string& name) const { return ReadAll(dir_ + "/" + name + ".pem"); }
  std::string Key(const std::string& name) const { return ReadAll(dir_ + "/" + name + ".key"); }

  // A store folder beside the certificates: MY holds the named certificates with their keys in
  // the same file; ROOT the named roots.
  std::string MakeStore(const std::string& name, std::initializer_list<std::string> my,
                        std::initializer_list<std::string> roots) const {
    const std::string store = dir_ + "/" + name;
    for (const char* sub : {"", "/MY", "/CA", "/ROOT"}) ::mkdir((store + sub).c_str(), 0700);
    for (const auto& m : my) WriteAll(store + "/MY/" + m + ".pem", Pem(m) + Key(m));
    for (const auto& r : roots) WriteAll(store + "/ROOT/" + r + ".pem", Pem(r));
    return store;
  }

 private:
  std::string dir_;
};

}  // namespace tls_test
