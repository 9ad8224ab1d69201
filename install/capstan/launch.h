#pragma once
// The setup launcher's steps that need no window: stopping the services whose files the package
// replaces, probing the data-access components' version, and starting the installer on the
// package.
#include <string>

namespace capstan {

inline constexpr wchar_t kFtpServiceName[] = L"VIVIZ-RELEASE";
inline constexpr wchar_t kAutomationServiceName[] = L"Bowsprit";
inline constexpr wchar_t kProbeDatabase[] = L"mini.mdb";
inline constexpr wchar_t kProbeConnectionString[] = L"Provider=Microsoft.Jet.OLEDB.4.0; data source=%s";
inline constexpr float kRequiredVersion = 2.7f;
inline constexpr wchar_t kVersionText[] = L"Version %0.2f Detected";
inline constexpr wchar_t kInstallerPackage[] = L"setup.msi";
inline constexpr char kInstallerProgram[] = "setup-runner";
// How long each service may take to report that it stopped.
inline constexpr unsigned kStopWaitMs = 30000;

// The settings of the launcher, from its environment.
struct Settings {
  std::wstring folder;        // Capstan's own folder: the package and the probe database lie there
  std::wstring linkTarget;    // ORVIK_SETUP_LINK; by default the README beside Capstan
  std::string browser;        // ORVIK_BROWSER: started when the desktop's opener fails
  std::string installFolder;  // ORVIK_INSTALL_DIR, by default /opt/orvik
  bool versionGiven = false;  // ORVIK_TEST_MDAC_VERSION replaces the probed version text
  std::wstring version;
};
Settings ReadSettings(const std::wstring& ownFolder);

// The version text's leading number, as the C library's atof reads it (0 for no number), held in
// single precision.
float VersionValue(const std::wstring& text);
// "Version %0.2f Detected" filled with the value.
std::wstring VersionText(float value);

// Asks the service to stop and waits, at most `waitMs`, until it reports STOPPED. A service that
// is not registered, not running or refuses the stop is passed over. Answers whether it is
// stopped.
bool StopServiceAndWait(const std::wstring& name, unsigned waitMs);

// The version text of the data-access layer that opens the probe database, or false when the
// probe fails (no database, a file that does not open). The probe never creates the database.
bool ProbeVersion(const Settings& settings, std::wstring& version);

// Starts the installer beside Capstan on the package beside Capstan and waits for it. Answers
// the errno that kept it from starting, else 0.
int OpenPackage(const Settings& settings);

}  // namespace capstan
