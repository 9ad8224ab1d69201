#pragma once
// The program icon: a sheet with a script's lines and a bollard's cap.
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_RGB_Image.H>

namespace bollard {

// Both live as long as the program.
Fl_Pixmap& ProgramIcon();
const Fl_RGB_Image& ProgramIconImage();

}  // namespace bollard
