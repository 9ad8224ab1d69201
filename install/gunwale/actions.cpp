/*
 * Carries out the custom actions of an installer and an uninstaller: registering and removing a
 * service, writing and deleting its event log keys, and backing up its database. The exported
 * table at the end leads through thin wrappers to the actions, which share the helpers for
 * stopping, registering and copying. An action that removes the service waits for it to stop
 * before deleting it, and database files are deleted only after that wait succeeded. Most failures
 * do not fail the action: it reports them to the installer or skips the step, and still answers 0.
 */
#include "install/gunwale/actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fs/open_beneath.h"
#include "platform/fs/write_all.h"
#include "platform/ipc/shared_memory.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/encoding.h"

namespace gunwale {
namespace {

namespace reg = platform::registry;
namespace svc = platform::service;
namespace fs = platform::fs;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

// 5,242,880 bytes, that is 5 MiB, written as the log's MaxSize.
constexpr uint32_t kMaxSize = 0x500000;
constexpr uint32_t kTypesSupported = 7;  // error, warning and information
constexpr uint32_t kCategoryCount = 4;
// Each name has room for 19 characters and its terminator. UnInstallService lists the same names
// for deletion, so a new source has to be added there too.
constexpr wchar_t kSources[][20] = {L"Orvik FTP Service", L"Maintenance", L"Security"};
// Windows keeps files on the removal until the service has really stopped; here a deleted database
// would go on being written by a service still running, so the removal waits for it this long.
constexpr auto kStopWait = std::chrono::seconds(30);

std::wstring SourceKey(const std::wstring& source) { return std::wstring(kEventLogKey) + L"\\" + source; }

// Polls every 100 ms until kStopWait has passed. A failing query counts as stopped, since a
// service that is no longer registered has nothing left to wait for.
bool WaitStopped() {
  auto until = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    svc::ServiceStatus s;
    if (svc::QueryServiceStatus(kServiceKey, s) != 0 || s.currentState == svc::kStopped) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Sends the stop and, to delete the service, waits for it to stop: the registry deletes only a
// stopped service. True when no service of ours runs any more.
bool StopService(bool remove) {
  svc::ServiceConfig c;
  // Without a registration there is nothing to stop or delete, and the caller may go on to remove
  // files.
  if (svc::QueryServiceConfig(kServiceKey, c) != 0) return true;
  svc::ServiceStatus s;
  svc::ControlService(kServiceKey, svc::kControlStop, s, 30000);
  // False here means "not known to have stopped", not an error: nobody has waited for the service
  // yet.
  if (!remove) return false;
  if (!WaitStopped()) return false;
  svc::DeleteService(kServiceKey);
  return true;
}

// Shared by both ways of installing, so the service gets the same settings whichever action
// creates it.
svc::ServiceConfig Registration(const std::wstring& programPath) {
  svc::ServiceConfig c;
  c.displayName = kServiceDisplayName;
  c.programPath = programPath;
  c.serviceType = svc::kOwnProcess;
  c.startType = svc::kAutoStart;
  c.errorControl = svc::kErrorNormal;
  return c;  // no dependencies and no account: the registry keeps none
}

// Field 0 is the template and field 1 fills its [1]: code 5 turns "(error [1])" into "(error 5)".
void PostError(Installer* installer, const std::wstring& templ, int code) {
  if (!installer) return;
  Record r(1);
  r.SetString(0, templ);
  r.SetInteger(1, code);
  installer->ProcessMessage(kMessageError, r);
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Copies the database below `from` into the folder `to`, under its own name or, when a file of
// that name is there already, "orvik (2).mdb", "orvik (3).mdb", ...: the first name still free.
// The database is opened without following a link, and the copy is created exclusively.
bool CopyDatabase(const std::string& from, const std::string& to) {
  fs::UniqueFd fromDir(fs::OpenDirectoryHandle(from));
  fs::UniqueFd toDir(fs::OpenDirectoryHandle(to));
  if (!fromDir.Valid() || !toDir.Valid()) return false;
  fs::UniqueFd in(fs::OpenBeneath(fromDir.Get(), "orvik.mdb", O_RDONLY | O_NOFOLLOW));
  if (!in.Valid() || !fs::IsRegularDescriptor(in.Get())) return false;
  std::string name = "orvik.mdb";
  fs::UniqueFd out;
  // Each round tries the current name and prepares the next: first "orvik.mdb", then "orvik
  // (2).mdb". The bound ends the search, with a false answer, if every name tried is taken.
  for (int n = 2; n < 10000; ++n) {
    out.Reset(fs::CreateFileAt(toDir.Get(), name, O_WRONLY, 0600));
    // Only a name already in use leads to another try; any other error, such as a full disk or
    // missing rights, would recur under each name.
    if (out.Valid() || errno != EEXIST) break;
    name = "orvik (" + std::to_string(n) + ").mdb";
  }
  if (!out.Valid()) return false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    // A signal may interrupt the read before it delivers anything; that is neither the end of the
    // file nor a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0 || !fs::WriteAll(out.Get(), buf.data(), static_cast<size_t>(n))) break;
  }
  // The copy is closed before its name is removed. The name is still the one created above,
  // because the search stops before preparing another.
  out.Reset();
  fs::UnlinkFileAt(toDir.Get(), name);  // no half copy is left as a backup
  return false;
}

}  // namespace

// The template "[2]" makes the message consist of field 2 alone. The buttons are combined with the
// message type in one value, and the user's answer comes back as the result.
int ShowInstallerMessage(Installer* installer, const std::wstring& text, uint32_t buttons) {
  if (!installer) return kAnswerBadHandle;
  Record r(2);
  r.SetString(0, L"[2]");
  r.SetInteger(1, 4);
  r.SetString(2, text);
  return installer->ProcessMessage(kMessageUser | buttons, r);
}

// A null file or module leaves that value as it is in the registry. Paths are stored as expandable
// strings, so they may contain environment variables.
int WriteEventLogKey(const std::wstring& path, const std::wstring* file, const std::wstring* primaryModule,
                     uint32_t maxSize) {
  std::vector<std::wstring> sources = {L"Orvik FTP Server", L"Maintenance", L"Security"};
  reg::CreateKey(reg::Hive::LocalMachine, path);
  if (file) reg::SetValue(reg::Hive::LocalMachine, path, L"File", reg::ExpandStringValue(*file));
  if (primaryModule)
    reg::SetValue(reg::Hive::LocalMachine, path, L"PrimaryModule", reg::ExpandStringValue(*primaryModule));
  reg::SetValue(reg::Hive::LocalMachine, path, L"Sources", reg::MultiStringValue(sources));
  reg::SetValue(reg::Hive::LocalMachine, path, L"MaxSize", reg::DwordValue(maxSize));
  return 1;
}

int WriteEventSourceKey(const std::wstring& path, uint32_t typesSupported, const std::wstring& eventMessageFile,
                        const std::wstring* parameterMessageFile, uint32_t categoryCount,
                        const std::wstring* categoryMessageFile) {
  reg::CreateKey(reg::Hive::LocalMachine, path);
  reg::SetValue(reg::Hive::LocalMachine, path, L"TypesSupported", reg::DwordValue(typesSupported));
  reg::SetValue(reg::Hive::LocalMachine, path, L"EventMessageFile", reg::ExpandStringValue(eventMessageFile));
  if (parameterMessageFile)
    reg::SetValue(reg::Hive::LocalMachine, path, L"ParameterMessageFile",
                  reg::ExpandStringValue(*parameterMessageFile));
  // The category file and the count are written together or not at all, since one is of no use
  // without the other.
  if (categoryCount > 0 && categoryMessageFile) {
    reg::SetValue(reg::Hive::LocalMachine, path, L"CategoryMessageFile", reg::ExpandStringValue(*categoryMessageFile));
    reg::SetValue(reg::Hive::LocalMachine, path, L"CategoryCount", reg::DwordValue(categoryCount));
  }
  return 1;
}

bool DeleteEventLogKey(const std::wstring& path) {
  return reg::DeleteKey(reg::Hive::LocalMachine, path) == reg::kErrorSuccess;
}

// Creates the service, then writes the event log keys even if the service exists already or could
// not be created.
uint32_t InstallService(Installer* installer) {
  // The names below are appended without a separator, so the property must end in a slash:
  // "/opt/orvik/" gives "/opt/orvik/halyard".
  std::wstring folder = installer ? installer->GetProperty(L"CustomActionData") : L"";
  if (folder.size() > 259) folder.resize(259);
  const std::wstring program = folder + L"halyard";
  const std::wstring library = folder + L"VIVIZEvents.dll";
  const std::wstring logFile = folder + L"OrvikEvent.evt";

  // Description and recovery are set only on a service created here. One that already exists keeps
  // its settings and is not reported as an error.
  uint32_t e = svc::CreateService(kServiceKey, Registration(program));
  if (e == 0) {
    svc::ChangeServiceDescription(kServiceKey, L"Provides a file server services to multiple users on the machine");
    svc::RecoverySettings recovery;
    recovery.resetPeriodSeconds = 3600;
    recovery.actions = {{svc::kActionRestart, 60000}};
    svc::ChangeServiceRecovery(kServiceKey, recovery);
  } else if (e != svc::kErrorServiceExists) {
    // The action still succeeds, but the installer shows or logs why there is no service.
    PostError(installer, L"The service VIVIZ-RELEASE could not be created (error [1])", static_cast<int>(e));
  }

  const std::wstring primary = kServiceDisplayName;
  WriteEventLogKey(kEventLogKey, &logFile, &primary, kMaxSize);
  // One library serves as both message file and category file; no parameter file is registered.
  for (const auto& source : kSources)
    WriteEventSourceKey(SourceKey(source), kTypesSupported, library, nullptr, kCategoryCount, &library);
  return 0;
}

// Asks whether to keep the files, and stops the service either way. Only the branch that gives up
// the files also deletes the service and waits for it.
uint32_t UnInstallService(Installer* installer) {
  {
    platform::ipc::SharedMemory gui;
    // An existing mapping means the program's window is open. The action ends here, before
    // anything has been stopped or deleted. The block closes the mapping again before the removal
    // goes on.
    if (gui.Open(kGuiMapping, 1)) {
      ShowInstallerMessage(installer, kGuiRunningText, kButtonsOk);
      return kUserExit;
    }
  }
  int answer = ShowInstallerMessage(installer, kKeepFilesQuestion, kButtonsYesNo);
  // No answer counts as yes, so the files are not lost without a decision by the user.
  if (answer == kAnswerYes || answer == kAnswerNone) {
    DeleteServiceAction(0);
  } else {
    bool stopped = StopService(true);
    std::wstring folder = installer ? installer->GetProperty(L"CustomActionData") : L"";
    if (folder.size() > 260) folder.resize(260);
    // With an empty or relative folder the removals below would act on the current directory.
    if (!folder.empty() && folder[0] == L'/') {
      if (stopped) {
        // The error is collected so that nothing is thrown: a file that is already gone does not
        // stop the uninstallation.
        std::error_code ec;
        std::filesystem::remove(ToUtf8(folder + L"orvik.mdb"), ec);
        std::filesystem::remove(ToUtf8(folder + L"config.xml"), ec);
      } else if (installer) {
        Record r(1);
        r.SetString(0, L"The service VIVIZ-RELEASE did not stop: orvik.mdb and config.xml are kept in [1]");
        r.SetString(1, folder);
        installer->ProcessMessage(kMessageWarning, r);
      }
    }
  }
  // The sources are subkeys of kEventLogKey, so they go before the key itself.
  for (const wchar_t* source : {L"Maintenance", L"Security", L"Orvik FTP Service"})
    DeleteEventLogKey(SourceKey(source));
  DeleteEventLogKey(kEventLogKey);
  return 0;
}

uint32_t Dummy(Installer* installer) {
  if (!installer) return 0;
  // Field 0 stays unset, so unlike PostError this sends no template of its own.
  Record r(3);
  r.SetInteger(1, 1);
  r.SetString(2, kGuiRunningText);
  installer->ProcessMessage(kMessageError, r);
  return 0;
}

// Takes the folder from the running program instead of an installer property. If the link cannot
// be read, no service is registered, and the answer is still 0.
uint32_t InstallServiceFromProgramFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 0;
  std::string folder = exe.parent_path().string();
  // The root folder already ends in a slash: "/opt/orvik" becomes "/opt/orvik/", while "/" stays
  // as it is.
  if (folder.size() > 1) folder += "/";
  svc::CreateService(kServiceKey, Registration(FromUtf8(folder + "halyard")));
  return 0;
}

// Only flag 1 deletes the service after stopping it; any other value just sends the stop.
uint32_t DeleteServiceAction(int flag) {
  StopService(flag == 1);
  return 0;
}

// Finds the mount point with the longest path that contains the given one; "/" is the answer if
// nothing longer fits.
std::string MountPointOf(const std::string& path) {
  std::error_code ec;
  // Links are resolved first, because the mount table has to be compared with the real location.
  // If that fails, the path is used as given.
  std::string p = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || p.empty()) p = path;
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best = "/";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount;
    // The mount point is the fifth field of a mountinfo line; the rest is not needed, and a
    // shorter line is skipped.
    if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
    std::string m;  // the mount point with its octal escapes (\040 for a space) undone
    for (size_t i = 0; i < mount.size(); ++i) {
      // For "/mnt/my\040disk" the digits 040 are octal for 32, a space, giving "/mnt/my disk". The
      // length check makes sure three characters follow the backslash.
      if (mount[i] == '\\' && i + 3 < mount.size()) {
        m += static_cast<char>(std::stoi(mount.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        m += mount[i];
      }
    }
    // Comparing with the slash included keeps to whole names: "/mnt/data" holds "/mnt/data/x" but
    // not "/mnt/database".
    bool holds = m == "/" || p == m || p.compare(0, m.size() + 1, m + "/") == 0;
    if (holds && m.size() >= best.size()) best = m;
  }
  return best;
}

// The service and the old event key are dealt with first, so this happens even without an owner
// window or when the backup is declined. The backup follows the stop, so that the database is
// normally no longer being written while it is copied.
uint32_t UninstInitialize(Window* owner) {
  DeleteServiceAction(1);
  DeleteEventLogKey(kOldEventSourceKey);
  if (!owner || owner->MessageBox(kBackupQuestion, kBackupCaption, kButtonsYesNo) != kAnswerYes) return 0;
  std::wstring database;
  if (reg::GetString(reg::Hive::CurrentUser, kUserKey, L"User Database", database) != reg::kErrorSuccess) return 0;
  std::string path = ToUtf8(database);
  if (path.size() > 1024) return 0;
  // The value comes from a per-user key: only an absolute path with an existing folder is used.
  std::filesystem::path db(path);
  if (!db.is_absolute()) return 0;
  // Only the folder of the stored path is used; CopyDatabase looks for orvik.mdb in it by name.
  std::string folder = db.parent_path().string();
  if (!IsDirectory(folder)) return 0;
  std::string root = MountPointOf(folder);
  // Leaving out a root of "/" avoids a double slash; for a mount point "/home" the backup folder
  // lies directly below "/home".
  std::string backup = (root == "/" ? "" : root) + "/" + ToUtf8(kBackupFolder);
  {
    fs::UniqueFd rootDir(fs::OpenDirectoryHandle(root));
    if (!rootDir.Valid()) return 0;
    // A folder left by an earlier backup is used again; CopyDatabase then picks a free name in it.
    if (!fs::MakeDirectoryAt(rootDir.Get(), ToUtf8(kBackupFolder), 0700) && errno != EEXIST) return 0;
    // A link in place of the folder is not followed.
    if (!fs::EntryIsDirectoryAt(rootDir.Get(), ToUtf8(kBackupFolder))) return 0;
  }
  owner->ShowProgress(kBackupProgressTitle);
  CopyDatabase(folder, backup);
  return 0;
}

// Has nothing to undo, but the export table needs a function for this name.
uint32_t UninstUnInitialize() { return 0; }

}  // namespace gunwale

namespace {

using gunwale::Installer;
using gunwale::Window;

// Handles travel as integers; 0 becomes a null pointer, which the actions check for.
Installer* AsInstaller(intptr_t handle) { return reinterpret_cast<Installer*>(handle); }

// The wrappers give every action the same three-argument form, so that one table can hold them
// all; unused arguments are ignored.
uint32_t MsiInstallService(intptr_t h, intptr_t, intptr_t) { return gunwale::InstallService(AsInstaller(h)); }
uint32_t MsiUnInstallService(intptr_t h, intptr_t, intptr_t) { return gunwale::UnInstallService(AsInstaller(h)); }
uint32_t MsiDummy(intptr_t h, intptr_t, intptr_t) { return gunwale::Dummy(AsInstaller(h)); }
uint32_t FnInstallService(intptr_t, intptr_t, intptr_t) { return gunwale::InstallServiceFromProgramFolder(); }
uint32_t FnDeleteService(intptr_t flag, intptr_t, intptr_t) {
  return gunwale::DeleteServiceAction(static_cast<int>(flag));
}
uint32_t UninstInit(intptr_t w, intptr_t, intptr_t) { return gunwale::UninstInitialize(reinterpret_cast<Window*>(w)); }
uint32_t UninstUnInit(intptr_t, intptr_t, intptr_t) { return gunwale::UninstUnInitialize(); }

}  // namespace

// The entry with a null name marks the end and has to stay last. The argument kind must match what
// the wrapper does with its first value: a flag passed to an Installer entry would be used as a
// pointer.
extern "C" __attribute__((visibility("default"))) const gunwale::Export gunwale_exports[] = {
    {"_MSIInstallService@4", gunwale::Arguments::Installer, MsiInstallService},
    {"_MSIUnInstallService@4", gunwale::Arguments::Installer, MsiUnInstallService},
    {"_MSIDummy@4", gunwale::Arguments::Installer, MsiDummy},
    {"_fnInstallService@12", gunwale::Arguments::None, FnInstallService},
    {"fnDeleteService", gunwale::Arguments::Flag, FnDeleteService},
    {"UninstInitialize", gunwale::Arguments::Window, UninstInit},
    {"UninstUnInitialize", gunwale::Arguments::None, UninstUnInit},
    {nullptr, gunwale::Arguments::None, nullptr},
};
