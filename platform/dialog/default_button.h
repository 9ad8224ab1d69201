#pragma once
// A dialog's default push button: Enter presses it wherever the focus is, except where the focus
// is on another push button, which then answers Enter itself (as it answers Space), and unless the
// focused control takes Enter itself. It wears the dark outer frame that marks the default button.
// Header only: only the dialog programs link FLTK.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Light_Button.H>
#include <FL/fl_draw.H>

namespace platform::dialog {

// A plain push button (not a check, radio or light button, whose Enter is their own business).
inline bool IsPushButton(Fl_Widget* w) {
  auto* button = dynamic_cast<Fl_Button*>(w);
  return button && !dynamic_cast<Fl_Light_Button*>(w) && button->type() == FL_NORMAL_BUTTON;
}

class DefaultButton : public Fl_Button {
 public:
  DefaultButton(int x, int y, int w, int h, const char* label = nullptr) : Fl_Button(x, y, w, h, label) {
    shortcut(FL_Enter);
  }

  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      Fl_Widget* focus = Fl::focus();
      if (focus && focus != this && focus->window() == window() && IsPushButton(focus) && focus->active_r()) {
        focus->do_callback();
        return 1;
      }
    }
    return Fl_Button::handle(event);
  }

 protected:
  void draw() override {
    Fl_Button::draw();
    fl_color(FL_BLACK);
    fl_rect(x(), y(), w(), h());
  }
};

}  // namespace platform::dialog
