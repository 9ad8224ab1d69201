#pragma once
// The system's message box on FLTK: a modal box with a caption, an icon and buttons. Header only:
// only the dialog programs link FLTK.
#include <FL/fl_ask.H>

#include <cstdio>
#include <string>

#include "platform/text/encoding.h"

namespace platform::dialog {

// Buttons and icons, with the values the system passes.
inline constexpr unsigned kOk = 0x0;
inline constexpr unsigned kYesNo = 0x4;
inline constexpr unsigned kIconExclamation = 0x30;  // also the warning icon
inline constexpr unsigned kIconInformation = 0x40;

// Answers.
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// A copy of every message goes to standard error, so that one shown where nobody looks stays in
// the program's output.
inline int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  const std::string t = platform::text::ToUtf8(text);
  std::fprintf(stderr, "%s: %s\n", platform::text::ToUtf8(caption).c_str(), t.c_str());
  fl_message_title(platform::text::ToUtf8(caption).c_str());
  if ((type & 0xF) == kYesNo) return fl_choice("%s", "No", "Yes", nullptr, t.c_str()) == 1 ? kIdYes : kIdNo;
  fl_close = "OK";
  if ((type & 0xF0) == kIconExclamation) {
    fl_alert("%s", t.c_str());
  } else {
    fl_message("%s", t.c_str());
  }
  return kIdOk;
}

}  // namespace platform::dialog
