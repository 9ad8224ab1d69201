#pragma once
// The hyperlink control's rules that need no window: fitting a static's rectangle to its text,
// the texts of a failed opening, and opening a target.
#include <string>

#include "platform/process/process.h"

namespace capstan {

// Static control styles that decide how a fitted control keeps its place.
inline constexpr unsigned kSsCenter = 0x1;
inline constexpr unsigned kSsRight = 0x2;
inline constexpr unsigned kSsCenterImage = 0x200;

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// The window rectangle fitted to a text of the given size, both rectangles in the parent's
// coordinates: the borders keep their size; a centred control keeps its centre, a right-aligned
// one its right edge, any other its left edge; vertically a control with SS_CENTERIMAGE keeps its
// middle, any other its top.
Rect FitRectToText(const Rect& window, const Rect& client, int textWidth, int textHeight, unsigned style);

// Opening results: above 32 is success; at most 32 is one of the codes of LinkErrorText.
inline constexpr int kOpenedByOpener = 42;
inline constexpr int kOpenedByBrowser = 33;

// The text for an opening's failure code; "Unknown Error (%d) occurred." for a code it does not
// know.
std::wstring LinkErrorText(int code);
// The error box's text: "Unable to open hyperlink:\n\n" and the code's text.
std::wstring LinkErrorMessage(int code);

// The desktop's opener (xdg-open) mapped onto the codes: exit 0 is success; exit 2 (the file does
// not exist) is 2; exit 3 (no tool to open it with) is 31; exit 4 (the opening failed) is 27; any
// other ending is 1. An opener that cannot be started: a missing one is 31, others as below.
int OpenerResult(const platform::process::Outcome& outcome);
// A start error (errno) mapped onto the codes: a missing program 2, refused 5, not enough memory
// or processes 8, not a program 11, any other 0.
int StartErrorResult(int error, int missing);

// Opens the target with xdg-open; when that fails and a browser command is given, starts it with
// the target as its one argument. No command interpreter is involved anywhere.
int OpenLinkTarget(const std::wstring& target, const std::string& browser);

}  // namespace capstan
