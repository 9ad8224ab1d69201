#pragma once
// A temporary program folder with config.xml and an up-to-date embedded database, for the
// server core's tests; rows are seeded with plain parameterised statements.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>

#include "keelson/schema/ado_manager.h"
#include "platform/db/db.h"
#include "platform/text/text.h"

namespace halyard::testing {

namespace db = platform::db;

class ProgramFolder {
 public:
  ProgramFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-server-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    setenv("ORVIK_HOME", dir.c_str(), 1);
    setenv("ORVIK_EVENTLOG", (dir + "/events.log").c_str(), 1);
    // Named shared objects of this test stay apart from those of other runs.
    setenv("ORVIK_IPC_NAMESPACE", ("orvik-test-" + std::to_string(getpid())).c_str(), 1);
    connection = L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + platform::text::FromUtf8(dir + "/orvik.mdb");
    std::ofstream(dir + "/config.xml") << "<?xml version=\"1.0\"?>\n<CONFIGURATION>\n  <DATABASE ConnectionString=\""
                                       << platform::text::ToUtf8(connection)
                                       << "\" DatabaseType=\"Detect\"/>\n</CONFIGURATION>\n";
  }
  // A thread of the server that ends just after the test may still be closing the database,
  // which removes its side files under the walk: what vanished is skipped and the walk retried.
  ~ProgramFolder() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!ec || !std::filesystem::exists(dir, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Brings the database to the current schema, as the service does at start.
  void Upgrade() {
    CADOManager manager(connection);
    manager.UpgradeDatabase();
  }
  db::Connection Open() {
    db::Connection c;
    c.Open(connection);
    return c;
  }
  // Runs one statement with positional values.
  void Sql(const std::wstring& statement, std::initializer_list<platform::com::Variant> values = {}) {
    db::Connection c = Open();
    db::Command command;
    command.SetActiveConnection(c);
    command.SetCommandText(statement);
    int i = 0;
    for (const auto& v : values)
      command.AppendParameter(
          db::Command::CreateParameter(L"p" + std::to_wstring(i++), db::adVariant, db::adParamInput, 0, v));
    command.Execute();
  }
  // The first column of the first row, or empty.
  platform::com::Variant Scalar(const std::wstring& statement) {
    db::Connection c = Open();
    db::Recordset rs = c.Execute(statement);
    if (!rs.IsOpen() || rs.IsEOF()) return {};
    return rs.GetValue(0L);
  }
  std::string ServerLog() {
    std::string all;
    const auto logs = std::filesystem::path(dir) / "Server Logs";
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      std::ifstream f(e.path(), std::ios::binary);
      all += std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    return all;
  }

  std::string dir;
  std::wstring connection;
};

// A loopback port that was free a moment ago.
inline int FreePort(const char* address = "127.0.0.1") {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// True when a TCP connection to address:port is accepted.
inline bool Connects(const char* address, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace halyard::testing
