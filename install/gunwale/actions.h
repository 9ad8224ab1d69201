#pragma once
// The service installation custom actions and their helpers.
#include <cstdint>
#include <string>

#include "install/gunwale/installer.h"

namespace gunwale {

inline constexpr char kServiceKey[] = "VIVIZ-RELEASE";
inline constexpr wchar_t kServiceDisplayName[] = L"Orvik FTP Service";
inline constexpr wchar_t kEventLogKey[] = L"System\\CurrentControlSet\\Services\\EventLog\\Orvik FTP Service";
inline constexpr wchar_t kOldEventSourceKey[] =
    L"System\\CurrentControlSet\\Services\\EventLog\\Application\\Orvik FTP Server";
inline constexpr wchar_t kUserKey[] = L"Software\\Vantrell\\Orvik";
inline constexpr wchar_t kGuiMapping[] = L"CInstanceChecker_MMF_Orvik";
inline constexpr wchar_t kGuiRunningText[] =
    L"Uninstaller has detected the GUI is running. Please shut it down before uninstalling";
inline constexpr wchar_t kKeepFilesQuestion[] =
    L"Do you want to keep your database and configuration files? (Choose YES if you are upgrading)";
inline constexpr wchar_t kBackupQuestion[] = L"Do you want to backup your user database?";
inline constexpr wchar_t kBackupCaption[] = L"Backup user database";
inline constexpr wchar_t kBackupProgressTitle[] = L"Backing up user database..";
inline constexpr wchar_t kBackupFolder[] = L"Orvik FTP Database Backup";

// Posts `text` as a user message with the buttons and answers what the installer answered
// (kAnswerBadHandle without an installer).
int ShowInstallerMessage(Installer* installer, const std::wstring& text, uint32_t buttons);
// Write a key under HKEY_LOCAL_MACHINE; a null text leaves that value out. Both answer 1.
int WriteEventLogKey(const std::wstring& path, const std::wstring* file, const std::wstring* primaryModule,
                     uint32_t maxSize);
int WriteEventSourceKey(const std::wstring& path, uint32_t typesSupported, const std::wstring& eventMessageFile,
                        const std::wstring* parameterMessageFile, uint32_t categoryCount,
                        const std::wstring* categoryMessageFile);
// True when the key under HKEY_LOCAL_MACHINE was deleted.
bool DeleteEventLogKey(const std::wstring& path);

uint32_t InstallService(Installer* installer);
uint32_t UnInstallService(Installer* installer);
uint32_t Dummy(Installer* installer);
uint32_t InstallServiceFromProgramFolder();
uint32_t DeleteServiceAction(int flag);
uint32_t UninstInitialize(Window* owner);
uint32_t UninstUnInitialize();

// The mount point of the file system that holds `path` (an existing absolute path).
std::string MountPointOf(const std::string& path);

}  // namespace gunwale
