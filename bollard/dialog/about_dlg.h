#pragma once
// The about box: the program icon, the program's name and version, and OK.
namespace bollard {

class CAboutDlg {
 public:
  // Shows the box modally over the dialog that asked for it.
  void DoModal();
};

}  // namespace bollard
