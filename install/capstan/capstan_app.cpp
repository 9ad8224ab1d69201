// capstan: prepares the machine for the installer package and opens it. It stops the FTP service
// and the automation service so their files can be replaced, warns when the data-access
// components are older than the system needs, and starts the installer on "setup.msi".
#include <FL/Fl.H>

#include "install/capstan/launch.h"
#include "install/capstan/mdac_warning_dlg.h"
#include "keelson/runtime/core/platform_setup.h"
#include "platform/dialog/dialog_units.h"
#include "platform/sysinfo/sysinfo.h"

namespace {

class CCapstanApp {
 public:
  // The whole launch; the program then ends.
  int InitInstance() {
    // The package and the probe are taken from Capstan's own folder, never from a folder the
    // environment names: the package runs with the rights Capstan was given.
    platform::Settings platformSettings = SystemPlatformSettings();
    platformSettings.homeVariable.clear();
    platform::Configure(platformSettings);
    const capstan::Settings settings = capstan::ReadSettings(platform::sysinfo::ProgramFolder());

    capstan::StopServiceAndWait(capstan::kFtpServiceName, capstan::kStopWaitMs);
    capstan::StopServiceAndWait(capstan::kAutomationServiceName, capstan::kStopWaitMs);

    std::wstring version;
    if (capstan::ProbeVersion(settings, version)) {
      const float value = capstan::VersionValue(version);
      capstan::CMDACWarningDlg dialog;
      dialog.m_strVersion = capstan::VersionText(value);
      dialog.m_linkTarget = settings.linkTarget;
      dialog.m_browser = settings.browser;
      if (value < capstan::kRequiredVersion) {
        platform::dialog::UseDialogFont();
        if (dialog.DoModal() != capstan::CMDACWarningDlg::kIdOk) return 0;
      }
    }
    capstan::OpenPackage(settings);
    return 0;
  }
};

}  // namespace

int main() { return CCapstanApp().InitInstance(); }
