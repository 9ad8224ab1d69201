// The settings of the installation tests, given before any test runs.
#include "keelson/runtime/core/platform_setup.h"

namespace {
[[gnu::constructor]] void ConfigureForTests() { ConfigurePlatform(); }
}  // namespace
