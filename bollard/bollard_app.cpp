// bollard: the editor of script info packs, one dialog that writes a pack or reads one back.
#include <FL/Fl.H>

#include "bollard/dialog/bollard_dlg.h"
#include "platform/dialog/dialog_units.h"

namespace {

class CBollardApp {
 public:
  // Runs the dialog; the program ends when it closes, saved or not, with status 0.
  int InitInstance() {
    platform::dialog::UseDialogFont();
    bollard::CBollardDlg dialog;
    dialog.DoModal();
    return 0;
  }
};

}  // namespace

int main() { return CBollardApp().InitInstance(); }
