// orvik-dbinit: brings a database to the current schema, as the FTP service does at every start,
// so that a data folder can be prepared (accounts, interfaces, settings) before the service first
// runs. Used by `make run` and the end-to-end tests.
//   orvik-dbinit DATABASE-FILE          the embedded database (a Jet connection on that file)
//   orvik-dbinit -c CONNECTION-STRING   any connection string the service accepts
// Failures are reported as the service reports them (event log, server log); the exit status is
// 0 when the schema manager ran, 1 when it could not, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "keelson/runtime/core/platform_setup.h"
#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
  ConfigurePlatform();
  std::wstring connection;
  if (argc == 2 && std::strcmp(argv[1], "-c") != 0 && argv[1][0] != '-') {
    connection = L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + platform::text::FromUtf8(argv[1]);
  } else if (argc == 3 && std::strcmp(argv[1], "-c") == 0) {
    connection = platform::text::FromUtf8(argv[2]);
  } else {
    std::fprintf(stderr, "usage: orvik-dbinit DATABASE-FILE | orvik-dbinit -c CONNECTION-STRING\n");
    return 2;
  }
  try {
    CADOManager manager(connection);
    manager.UpgradeDatabase();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvik-dbinit: %s\n", e.what());
    return 1;
  }
  return 0;
}
