/*
 * Runs argument lists through the command-line parser and compares the chosen action, covering
 * both switch prefixes, letter case, unknown words and several switches at once.
 */
#include <gtest/gtest.h>

#include "bowsprit/module/bowsprit_module.h"

namespace {

TEST(BowspritModule, CommandLineSwitches) {
  using A = bowsprit::ModuleAction;
  struct Case {
    std::vector<std::wstring> args;
    A action;
  } cases[] = {
      {{}, A::Run},
      {{L"-Embedding"}, A::Run},
      {{L"/regserver"}, A::RegServer},
      {{L"-REGSERVER"}, A::RegServer},
      {{L"-RegServerPerUser"}, A::RegServerPerUser},
      {{L"/Service"}, A::Service},
      {{L"-UnregServer"}, A::UnregServer},
      {{L"/unregserverperuser"}, A::UnregServerPerUser},
      // A word without its "-" or "/" is no switch, and the first known switch wins.
      {{L"RegServer"}, A::Run},
      {{L"-Embedding", L"-Service", L"-UnregServer"}, A::Service},
      {{L"-RegServerX"}, A::Run},
  };
  for (const auto& c : cases) {
    std::wstring shown;
    for (const auto& a : c.args) shown += a + L" ";
    // The failure text is narrowed character by character, which keeps it readable only while the
    // switches in the table are plain ASCII.
    EXPECT_EQ(bowsprit::ParseModuleCommandLine(c.args), c.action) << std::string(shown.begin(), shown.end());
  }
}

}  // namespace
