/*
 * Keeps one process-wide settings record, replaced whole and read without a lock.
 */
#include "platform/config/config.h"

#include <cstdlib>

namespace platform {
namespace {

Settings& Current() {
  static Settings settings;
  return settings;
}

}  // namespace

void Configure(const Settings& settings) { Current() = settings; }

const Settings& Configuration() { return Current(); }

const char* Variable(const std::string& name) {
  if (name.empty()) return nullptr;
  const char* v = std::getenv(name.c_str());
  // A variable set to an empty string reads as null, like an unset one.
  return v && *v ? v : nullptr;
}

}  // namespace platform
