// The test binary's platform settings, given before any test (or static object) runs.
#include "keelson/runtime/core/platform_setup.h"

namespace {

[[gnu::constructor]] void ConfigureForTests() { ConfigurePlatform(); }

}  // namespace
