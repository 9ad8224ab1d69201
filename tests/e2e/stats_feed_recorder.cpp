// A stand-in for the automation server in the statistics-feed tests: registered as the service
// "Bowsprit" with the server class, it serves one object that takes every feed call and appends
// it as one line to "feed-calls.log" beside the program (the data folder under test):
// the member name, then each argument as "VT:value", tab-separated.
//
//   stats-feed-recorder register   registers the class and the service (program = itself)
//   stats-feed-recorder            serves, as the service that the registry starts
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "keelson/runtime/core/platform_setup.h"
#include "platform/com/class_registry.h"
#include "platform/com/server.h"
#include "platform/service/service.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/encoding.h"

namespace com = platform::com;
namespace svc = platform::service;

namespace {

constexpr const wchar_t* kAppId = L"{D2E01F68-B7F1-421F-B3D6-631A33705820}";
constexpr const wchar_t* kService = L"Bowsprit";

com::ClassInfo ServerClass() {
  com::ClassInfo info;
  info.name = L"CServer";
  info.clsid = L"{BA637BA2-B00A-461C-B312-CE060053DFD9}";
  info.progId = L"Bowsprit.Server.1";
  info.versionIndependentProgId = L"Bowsprit.Server";
  info.iid = L"{5CCE1E7F-C385-48C3-9ECA-005150B4E6AB}";
  info.factory = com::FactoryKind::Singleton;
  struct Member {
    const wchar_t* name;
    com::DISPID dispid;
    int args;
  } members[] = {
      {L"AddServerLog", 22, 1},
      {L"AddClient", 24, 6},
      {L"DelClient", 25, 1},
      {L"SetClientFolder", 26, 2},
      {L"SetClientActivity", 27, 2},
      {L"SetClientTransferStats", 30, 7},
      {L"Reset", 45, 0},
      {L"AddClientDownloadHistory", 46, 2},
      {L"AddClientUploadHistory", 47, 2},
      {L"AddClientLog", 48, 2},
      {L"Internal_AddIPBan", 65, 2},
      {L"Internal_RemoveIPBan", 66, 2},
  };
  for (const auto& m : members) {
    com::MemberInfo member;
    member.name = m.name;
    member.dispid = m.dispid;
    // Any value, as it came, so that the log shows what the caller sent.
    member.args.assign(static_cast<size_t>(m.args), com::VT_VARIANT);
    member.rule = com::CallerRule::Feed;
    info.members.push_back(member);
  }
  return info;
}

class CRecorder : public com::Object {
 public:
  explicit CRecorder(const com::ClassInfo& info) : com::Object(info) {}
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                      std::optional<com::Variant>&) override {
    std::wstring line = member.name;
    for (const auto& a : args) line += L"\t" + std::to_wstring(a.Type()) + L":" + a.ToString();
    const std::string path = platform::text::ToUtf8(platform::sysinfo::BesideProgram(L"feed-calls.log"));
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%s\n", platform::text::ToUtf8(line).c_str());
      std::fclose(f);
    }
    return com::S_OK;
  }
};

int Register() {
  const std::wstring self = platform::text::FromUtf8(std::filesystem::read_symlink("/proc/self/exe").string());
  com::ClassInfo info = ServerClass();
  if (com::RegisterClassKeys(platform::registry::Hive::LocalMachine, info, kAppId, self) != 0) return 1;
  if (com::RegisterAppId(platform::registry::Hive::LocalMachine, kAppId, kService) != 0) return 1;
  svc::ServiceConfig config;
  config.displayName = kService;
  config.programPath = self;
  uint32_t e = svc::CreateService("Bowsprit", config);
  return e == 0 || e == svc::kErrorServiceExists ? 0 : 1;
}

int Serve() {
  static const com::ClassInfo info = ServerClass();
  static com::TypeTable table;
  table.Add(info);
  static std::mutex lock;
  static com::Server* running = nullptr;
  static svc::StatusHandle status = nullptr;
  svc::StartServiceCtrlDispatcher(kService, [](const std::vector<std::wstring>&) {
    status = svc::RegisterServiceCtrlHandler(kService, [](uint32_t control) {
      if (control != svc::kControlStop) return;
      svc::ServiceStatus s;
      s.currentState = svc::kStopPending;
      svc::SetServiceStatus(status, s);
      std::lock_guard g(lock);
      if (running) running->Stop();
    });
    com::ServerOptions options;
    options.appId = kAppId;
    com::Server server(table, options);
    const com::ClassInfo* cls = table.ByClsid(info.clsid);
    server.RegisterClassObject(cls->clsid, [cls] { return std::make_shared<CRecorder>(*cls); });
    svc::ServiceStatus s;
    if (com::Failed(server.Listen())) {
      s.currentState = svc::kStopped;
      s.win32ExitCode = 1;
      svc::SetServiceStatus(status, s);
      return;
    }
    {
      std::lock_guard g(lock);
      running = &server;
    }
    // Running only once the socket answers, so that a feed that sees it running can call in.
    s.currentState = svc::kRunning;
    s.controlsAccepted = svc::kAcceptStop;
    svc::SetServiceStatus(status, s);
    server.Run();
    {
      std::lock_guard g(lock);
      running = nullptr;
    }
    s.currentState = svc::kStopped;
    s.controlsAccepted = 0;
    svc::SetServiceStatus(status, s);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ConfigurePlatform();
  if (argc > 1 && std::string(argv[1]) == "register") return Register();
  return Serve();
}
