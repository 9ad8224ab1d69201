#pragma once
// The engine framework for one test on its own: a private home folder and event log, the cleanup
// and socket event pools, and the engine registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "halyard/engine/engine_base.h"
#include "halyard/engine/service_base.h"
#include "halyard/engine/service_base_manager.h"

namespace halyard::test_support {

// Call from SetUp: a fatal failure when a part cannot be set up. `prefix` names the temporary
// folder, which `dir` receives.
inline void StartTestEngines(const char* prefix, std::string& dir, CServiceBaseManager*& registry) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir = tmpl;
  setenv("ORVIK_HOME", dir.c_str(), 1);
  setenv("ORVIK_EVENTLOG", (dir + "/events.log").c_str(), 1);
  ASSERT_TRUE(InitializeCleanupPool());
  ASSERT_TRUE(InitializeSocketEventPool(3));
  registry = CServiceBaseManager::CreateSingleton().get();
}

// Call from TearDown, once every object the test made is gone.
inline void StopTestEngines(const std::string& dir) {
  ShutdownSocketEventPool();
  CServiceBaseManager::ReleaseSingleton();
  ShutdownCleanupPool();
  std::filesystem::remove_all(dir);
}

}  // namespace halyard::test_support
