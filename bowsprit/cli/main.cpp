// bowsprit-call: runs a sequence of late-bound calls on one connection to the automation server,
// from its arguments (commands separated by a lone ";") or, with none, from standard input, and
// prints one line per result. --json prints each result as a JSON object instead.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bowsprit/cli/call_script.h"
#include "keelson/runtime/core/platform_setup.h"
#include "platform/com/class_registry.h"
#include "platform/com/client.h"
#include "platform/text/encoding.h"

namespace com = platform::com;
namespace cli = bowsprit::cli;

namespace {

// Runs commands in order against one connection, which the first successful activation opens;
// until then no name is known, and commands that need an object fail. Names map to the handles of
// remote objects. A failing HRESULT is printed like other results and Run still returns true;
// false is for a name that is not known.
class Runner {
 public:
  explicit Runner(bool json) : m_json(json) {}

  // False when the command cannot run at all (the error is on standard error).
  bool Run(const cli::Command& c) {
    switch (c.verb) {
      case cli::Command::Create: return Create(c);
      case cli::Command::Get: return Invoke(c, com::DISPATCH_PROPERTYGET);
      case cli::Command::Put: return Invoke(c, com::DISPATCH_PROPERTYPUT);
      case cli::Command::Call: return Invoke(c, com::DISPATCH_METHOD);
      case cli::Command::Release: {
        std::uint32_t h = 0;
        // Handle also fails without a connection, so m_conn can be used after it.
        if (!Handle(c.object, h)) return false;
        Print(m_conn->Release(h), std::nullopt);
        m_objects.erase(c.object);
        return true;
      }
      case cli::Command::Advise: {
        std::uint32_t h = 0, cookie = 0;
        if (!Handle(c.object, h)) return false;
        // The callback outlives this call, while the command belongs to RunLine and is gone by
        // then, so the name is copied.
        std::wstring name = c.object;
        com::HRESULT hr = m_conn->Advise(
            h,
            [this, name](com::DISPID dispid, const std::wstring& member, const com::VariantArray& args) {
              std::wstring line = L"event " + name + L" " + member + L" " + std::to_wstring(dispid);
              // Each argument is formatted as a result with S_OK, and 11 characters are cut: the
              // ten of 0x00000000 and a blank. For a text, VT_BSTR hi remains. Events keep this
              // plain form under --json too.
              for (const auto& a : args) line += L" | " + cli::FormatResult(com::S_OK, a).substr(11);
              Out(line);
            },
            cookie);
        Print(hr, std::nullopt);
        return true;
      }
      case cli::Command::Wait: {
        if (!m_conn) return true;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.waitMs);
        for (;;) {
          // The time left is measured again on each round, so a pump that returns early does not
          // shorten the wait; a lost connection ends it.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
          if (left.count() <= 0 || !m_conn->Connected()) break;
          m_conn->PumpEvents(static_cast<int>(left.count()));
        }
        return true;
      }
    }
    return false;
  }

 private:
  bool Create(const cli::Command& c) {
    std::wstring clsid;
    com::HRESULT hr = com::S_OK;
    // The first create opens the connection and learns the class id in one step; later ones only
    // look up the id and use the same connection. If activation fails and m_conn stays empty, the
    // next create tries again.
    if (!m_conn) {
      com::ActivationOptions options;
      std::string reason;
      options.failureReason = &reason;
      hr = com::Connection::Activate(c.target, options, m_conn, &clsid);
      if (com::Failed(hr) && !reason.empty()) std::fprintf(stderr, "bowsprit-call: %s\n", reason.c_str());
    } else {
      hr = com::ResolveClass(c.target, clsid);
    }
    if (com::Failed(hr)) {
      Print(hr, std::nullopt);
      return true;
    }
    com::CallResult r = m_conn->Create(clsid, c.aggregated);
    // A failed create binds nothing, and an earlier object of that name stays bound.
    Keep(c.object, r);
    Print(r.hr, r.written ? std::optional<com::Variant>(r.value) : std::nullopt);
    return true;
  }

  bool Invoke(const cli::Command& c, com::InvokeKind kind) {
    std::uint32_t h = 0;
    if (!Handle(c.object, h)) return false;
    com::VariantArray args;
    for (const auto& a : c.args) {
      if (a.objectName.empty()) {
        args.push_back(a.value);
        continue;
      }
      std::uint32_t passed = 0;
      // The names are resolved before the call, so an unknown one ends the command with nothing
      // invoked.
      if (!Handle(a.objectName, passed)) return false;
      args.push_back(com::Variant::Object(std::make_shared<com::RemoteObject>(passed)));
    }
    com::CallResult r = m_conn->Invoke(h, c.target, kind, args);
    if (!c.resultName.empty()) Keep(c.resultName, r);
    Print(r.hr, r.written ? std::optional<com::Variant>(r.value) : std::nullopt);
    return true;
  }

  // Binds a name only to a successful, non-null object result that is a RemoteObject, as only that
  // has a handle to keep. Other results are passed over in silence, so => on a number is no error.
  void Keep(const std::wstring& name, const com::CallResult& r) {
    if (com::Failed(r.hr) || r.value.Type() != com::VT_DISPATCH || !r.value.ObjectRef()) return;
    if (auto* remote = dynamic_cast<com::RemoteObject*>(r.value.ObjectRef().get())) m_objects[name] = remote->Handle();
  }

  bool Handle(const std::wstring& name, std::uint32_t& h) {
    auto it = m_objects.find(name);
    if (it == m_objects.end() || !m_conn) {
      std::fprintf(stderr, "bowsprit-call: no object named %s\n", platform::text::ToUtf8(name).c_str());
      return false;
    }
    h = it->second;
    return true;
  }

  void Print(com::HRESULT hr, const std::optional<com::Variant>& value) {
    Out(m_json ? cli::FormatResultJson(hr, value) : cli::FormatResult(hr, value));
  }
  // Flushed per line, so that a program reading through a pipe sees results and events as they
  // come.
  void Out(const std::wstring& line) {
    std::string s = platform::text::ToUtf8(line);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  bool m_json;
  std::shared_ptr<com::Connection> m_conn;
  std::map<std::wstring, std::uint32_t> m_objects;
};

const char kUsage[] =
    "usage: bowsprit-call [--json] [COMMAND [ARG...] [\";\" COMMAND [ARG...]]...]\n"
    "Runs automation calls on one connection to the automation server (started when it is not\n"
    "running) and prints one line per result: HRESULT, type and value (--json: one JSON object).\n"
    "With no command it reads commands from standard input, one per line (# begins a comment).\n"
    "\n"
    "  create NAME PROGID [aggregated]     makes an object of the class, named NAME\n"
    "  get NAME MEMBER [ARG...] [=> NEW]   property get (an object result is named NEW)\n"
    "  put NAME MEMBER VALUE               property put\n"
    "  call NAME MEMBER [ARG...] [=> NEW]  method call\n"
    "  release NAME                        releases the object\n"
    "  advise NAME                         prints the object's events as they come\n"
    "  wait MS                             waits MS milliseconds for events\n"
    "\n"
    "Values: 5 (i4), 2.5 (r8), \"text\" (bstr), TYPE:VALUE (bool:-1, date:45000.5, i8:..., and the\n"
    "other VT names), array:[1,\"a\"], obj:NAME (a named object), nothing (a null object).\n"
    "Example: bowsprit-call create t Bowsprit.Test \";\" put t HelloWorld '\"hi\"' \";\" get t HelloWorld\n";

// Both a command that does not parse and one that cannot run give 2, which becomes the exit code;
// a call that returns a failing HRESULT gives 0.
int RunLine(Runner& runner, const std::vector<std::wstring>& words) {
  cli::Command cmd;
  std::wstring error;
  if (!cli::ParseCommand(words, cmd, error)) {
    std::fprintf(stderr, "bowsprit-call: %s\n", platform::text::ToUtf8(error).c_str());
    return 2;
  }
  return runner.Run(cmd) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  ConfigurePlatform();
  bool json = false;
  // Starts with one empty command so that back() is valid for the first word.
  std::vector<std::vector<std::wstring>> commands(1);
  bool fromArgs = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--help" || a == "-h") && !fromArgs) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Options count only before the first command word; after it --json is an ordinary argument.
    if (a == "--json" && !fromArgs) {
      json = true;
      continue;
    }
    fromArgs = true;
    // The shell has already split the words, so SplitWords is not used here. Doubled or trailing
    // separators leave empty commands, which the loop below skips.
    if (a == ";") commands.emplace_back();
    else commands.back().push_back(platform::text::FromUtf8(a));
  }
  Runner runner(json);
  if (fromArgs) {
    for (const auto& words : commands) {
      if (words.empty()) continue;
      // The first error ends the run; commands before it have already been carried out.
      if (int e = RunLine(runner, words)) return e;
    }
    return 0;
  }
  // Someone at a terminal learns what is expected instead of facing a silent wait.
  if (com::InteractiveInput())
    std::fputs(
        "bowsprit-call: reading commands from standard input, one per line (--help shows them;"
        " Ctrl-D ends)\n",
        stderr);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::wstring> words;
    std::wstring error;
    if (!cli::SplitWords(platform::text::FromUtf8(line), words, error)) {
      std::fprintf(stderr, "bowsprit-call: %s\n", platform::text::ToUtf8(error).c_str());
      return 2;
    }
    // A word from SplitWords has at least one character, so words[0][0] exists once the list is
    // not empty.
    if (words.empty() || words[0][0] == L'#') continue;
    if (int e = RunLine(runner, words)) return e;
  }
  return 0;
}
