#pragma once
// The warning that the data-access components are older than the system needs, with a link to
// where a newer release can be had; "Continue Installation" goes on, anything else stops.
#include <memory>
#include <string>

namespace capstan {

class CHyperLink;

class CMDACWarningDlg {
 public:
  static constexpr int kIdOk = 1;
  static constexpr int kIdCancel = 2;

  CMDACWarningDlg();
  ~CMDACWarningDlg();

  std::wstring m_strVersion;  // shown in control 1002
  std::wstring m_linkTarget;  // the link's target
  std::string m_browser;      // the link's fallback browser

  // kIdOk for "Continue Installation", kIdCancel for Cancel, Escape or the close box.
  int DoModal();

 private:
  int m_result = kIdCancel;
};

}  // namespace capstan
