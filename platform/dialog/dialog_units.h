#pragma once
// Dialog templates place their controls in dialog units: a quarter of the dialog font's average
// character width across, an eighth of its height down. The FLTK dialogs of the system place their
// widgets the same way, scaled from the font they draw with. Header only: only the dialog
// programs link FLTK.
#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

namespace platform::dialog {

// The pixel size of the system's dialog font ("MS Shell Dlg" 8 at 96 dots per inch).
inline constexpr Fl_Fontsize kDialogFontSize = 11;

// Makes the dialog font FLTK's normal font, for labels, fields and message boxes alike. A condensed
// sans serif has about the proportions of the system's dialog font, so texts that fit their
// controls there fit here too.
inline void UseDialogFont() {
  Fl::set_font(FL_HELVETICA, " DejaVu Sans Condensed");
  FL_NORMAL_SIZE = kDialogFontSize;
  fl_message_font(FL_HELVETICA, kDialogFontSize);
}

class DialogUnits {
 public:
  DialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}

  // The base units of a font, measured as the system measures them: the width of the 52 Latin
  // letters halved and rounded, and the font's line height. Needs the display open.
  static DialogUnits OfFont(Fl_Font font = FL_HELVETICA, Fl_Fontsize size = kDialogFontSize) {
    fl_open_display();
    fl_font(font, size);
    int width = static_cast<int>(fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") + 0.5);
    return DialogUnits((width / 26 + 1) / 2, fl_height());
  }

  int X(int units) const { return units * m_baseX / 4; }
  int Y(int units) const { return units * m_baseY / 8; }
  int BaseX() const { return m_baseX; }
  int BaseY() const { return m_baseY; }

  // Puts the widget at the rectangle given in dialog units.
  template <typename W>
  W* Place(W* widget, int x, int y, int w, int h) const {
    widget->resize(X(x), Y(y), X(x + w) - X(x), Y(y + h) - Y(y));
    return widget;
  }

 private:
  int m_baseX, m_baseY;
};

}  // namespace platform::dialog
