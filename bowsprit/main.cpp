// bowsprit: the automation server, run as a service, as a plain local server, or with one of
// its registration switches.
#include <string>
#include <vector>

#include "bowsprit/module/bowsprit_module.h"
#include "keelson/runtime/core/platform_setup.h"
#include "platform/text/encoding.h"

int main(int argc, char** argv) {
  ConfigurePlatform();
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::text::FromUtf8(argv[i]));
  bowsprit::CBowspritModule module;
  return module.WinMain(args);
}
