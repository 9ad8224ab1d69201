#pragma once
// The editor's one dialog: the fields of a script info pack, "Load XML", "Save && Exit" and
// "Cancel", and a context menu with the about box.
#include <memory>
#include <string>

#include "bollard/pack/script_info_pack.h"

class Fl_Choice;
class Fl_Input;
class Fl_Text_Buffer;
class Fl_Text_Editor;
class Fl_Widget;

namespace bollard {

class CBollardDlg {
 public:
  // Dialog results.
  static constexpr int kIdOk = 1;
  static constexpr int kIdCancel = 2;

  CBollardDlg();
  ~CBollardDlg();

  // Shows the dialog and runs it until it closes; answers kIdOk after a save, else kIdCancel.
  int DoModal();

 private:
  class Window;

  void OnInitDialog();
  // Shows the member texts in the controls, or (save) takes the controls' contents into them.
  void UpdateData(bool save);
  void OnBnClickedOk();
  void OnBnClickedLoadxmlButton();
  void OnCancel();
  void OnContextMenu();
  void EndDialog(int result);

  ScriptInfo m_info;
  int m_result = kIdCancel;
  // The editor's buffer outlives the window that holds the editor.
  std::unique_ptr<Fl_Text_Buffer> m_helpBuffer;
  std::unique_ptr<Window> m_window;
  Fl_Choice* m_scriptType = nullptr;
  Fl_Input* m_name = nullptr;
  Fl_Input* m_version = nullptr;
  Fl_Input* m_fileName = nullptr;
  Fl_Input* m_author = nullptr;
  Fl_Input* m_website = nullptr;
  Fl_Input* m_description = nullptr;
  Fl_Input* m_configFile = nullptr;
  Fl_Text_Editor* m_helpText = nullptr;
};

}  // namespace bollard
