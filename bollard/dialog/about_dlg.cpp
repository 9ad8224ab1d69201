/*
 * Builds the about window on the stack from sizes in dialog units, then runs FLTK's event loop
 * until the window is hidden.
 */
#include "bollard/dialog/about_dlg.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>

#include "bollard/dialog/bollard_icon.h"
#include "platform/dialog/default_button.h"
#include "platform/dialog/dialog_units.h"

namespace bollard {

void CAboutDlg::DoModal() {
  const auto du = platform::dialog::DialogUnits::OfFont();
  Fl_Double_Window window(du.X(235), du.Y(55), "About Bollard");
  window.set_modal();
  Fl_Box* icon = du.Place(new Fl_Box(0, 0, 0, 0), 11, 17, 21, 20);
  icon->image(ProgramIcon());
  Fl_Box* text = du.Place(new Fl_Box(0, 0, 0, 0, "Bollard Version 1.0"), 40, 10, 119, 8);
  text->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  platform::dialog::DefaultButton* ok = du.Place(new platform::dialog::DefaultButton(0, 0, 0, 0, "OK"), 178, 7, 50, 16);
  ok->callback([](Fl_Widget* w, void*) { w->window()->hide(); });
  // Widgets created before this call became the window's children, and the window deletes them
  // when it goes out of scope.
  window.end();
  window.show();
  ok->take_focus();
  while (window.shown()) Fl::wait();
}

}  // namespace bollard
