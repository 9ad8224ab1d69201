/*
 * Runs real programs to check that arguments arrive unchanged and that the three ways to fail stay
 * apart: not started, ended with a code, ended by a signal. Run is checked through its Outcome,
 * Start through the errno it returns.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pp = platform::process;

namespace {

TEST(Process, PassesEachArgumentAsItIs) {
  const auto out = std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(getpid()));
  // A shell only as the program under test: its arguments arrive as they were given.
  pp::Outcome o =
      pp::Run({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "$(touch x)", "; exit 3", "'\""});
  ASSERT_EQ(o.startError, 0);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitCode, 0);
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  // sh takes the first argument after the script as $0, here the output path, so "$@" holds the
  // four that follow. printf reuses its format for each, giving four fields ended by a bar.
  EXPECT_EQ(s.str(), "a b|$(touch x)|; exit 3|'\"|");
  std::filesystem::remove(out);
}

TEST(Process, TellsAMissingProgramFromAFailingOne) {
  pp::Outcome missing = pp::Run({"/nonexistent/program"});
  EXPECT_EQ(missing.startError, ENOENT);
  pp::Outcome failing = pp::Run({"sh", "-c", "exit 4"});
  EXPECT_EQ(failing.startError, 0);
  EXPECT_TRUE(failing.exited);
  EXPECT_EQ(failing.exitCode, 4);
  pp::Outcome killed = pp::Run({"sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGTERM);
  // An empty vector has no program to name and is refused before anything is spawned.
  EXPECT_EQ(pp::Run({}).startError, ENOENT);
}

TEST(Process, StartsWithoutWaitingAndReportsAMissingProgram) {
  EXPECT_EQ(pp::Start({"/nonexistent/program"}), ENOENT);
  EXPECT_EQ(pp::Start({"true"}), 0);
}

}  // namespace
