#pragma once
// The system's open and save dialogs on FLTK's own file chooser (never a desktop's, so the dialog
// is the same everywhere). Header only: only the dialog programs link FLTK.
#include <FL/Fl.H>
#include <FL/Fl_File_Chooser.H>

#include <filesystem>
#include <string>

#include "platform/dialog/message_box.h"
#include "platform/text/encoding.h"

namespace platform::dialog {

struct FileDialogOptions {
  bool save = false;
  // FLTK's form: "XML Files (*.xml)\tAll Files (*)"; the first is chosen.
  std::string filter;
  // Added to a chosen name that has no extension.
  std::string defaultExtension;
  // Asks before a save replaces an existing file.
  bool confirmOverwrite = true;
};

// The chosen path, or false when the user cancelled.
inline bool ChooseFile(const FileDialogOptions& options, std::string& path) {
  Fl_File_Chooser chooser(".", options.filter.c_str(), options.save ? Fl_File_Chooser::CREATE : Fl_File_Chooser::SINGLE,
                          options.save ? "Save As" : "Open");
  chooser.preview(0);
  for (;;) {
    chooser.show();
    while (chooser.shown()) Fl::wait();
    if (!chooser.value()) return false;
    std::string chosen = chooser.value();
    if (!options.defaultExtension.empty() && !std::filesystem::path(chosen).has_extension())
      chosen += "." + options.defaultExtension;
    if (options.save && options.confirmOverwrite && std::filesystem::exists(chosen) &&
        MessageBox(platform::text::FromUtf8(chosen) + L" already exists.\nDo you want to replace it?", L"Save As",
                   kYesNo | kIconExclamation) != kIdYes)
      continue;
    path = chosen;
    return true;
  }
}

}  // namespace platform::dialog
