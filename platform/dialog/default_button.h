#pragma once
// A dialog's default push button: Enter presses it wherever the focus is (unless the focused
// control takes Enter itself), and it wears the dark outer frame that marks the default button.
// Header only: only the dialog programs link FLTK.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/fl_draw.H>

namespace platform::dialog {

class DefaultButton : public Fl_Button {
 public:
  DefaultButton(int x, int y, int w, int h, const char* label = nullptr) : Fl_Button(x, y, w, h, label) {
    shortcut(FL_Enter);
  }

 protected:
  void draw() override {
    Fl_Button::draw();
    fl_color(FL_BLACK);
    fl_rect(x(), y(), w(), h());
  }
};

}  // namespace platform::dialog
