/*
 * Checks the launcher's rules that need neither a window nor a running service: reading versions,
 * fitting rectangles, error texts and the mapping of opener results. Each test walks a table of
 * inputs with expected results, and most checks print the input that failed. A new rule or code is
 * covered by adding a row.
 */
#include <gtest/gtest.h>

#include "install/capstan/launch.h"
#include "install/capstan/link_rules.h"

namespace {

using capstan::Rect;

// Runs each text through VersionValue, VersionText and the comparison with kRequiredVersion, so
// reading, display and warning are checked together.
TEST(CapstanVersion, TakesTheLeadingNumberOfTheText) {
  struct Case {
    const wchar_t* text;
    float value;
    const wchar_t* shown;
    bool warned;
  };
  // Trailing letters are ignored and leading blanks skipped, as atof does; a text without a number
  // gives 0 and therefore warns. The row 2.7 guards the boundary: an equal version must not warn.
  const Case cases[] = {
      {L"2.7", 2.7f, L"Version 2.70 Detected", false},    {L"2.70", 2.7f, L"Version 2.70 Detected", false},
      {L"2.8", 2.8f, L"Version 2.80 Detected", false},    {L"2.6", 2.6f, L"Version 2.60 Detected", true},
      {L"2.7abc", 2.7f, L"Version 2.70 Detected", false}, {L"abc", 0.0f, L"Version 0.00 Detected", true},
      {L"", 0.0f, L"Version 0.00 Detected", true},        {L" 2.69", 2.69f, L"Version 2.69 Detected", true},
  };
  for (const Case& c : cases) {
    const float v = capstan::VersionValue(c.text);
    EXPECT_FLOAT_EQ(v, c.value) << c.text;
    EXPECT_EQ(capstan::VersionText(v), c.shown) << c.text;
    // An exact comparison on purpose, unlike the tolerant one above: a rounding difference at 2.7
    // would change the answer.
    EXPECT_EQ(v < capstan::kRequiredVersion, c.warned) << c.text;
  }
}

// Covers each alignment, both directions centred together, a text wider than its control, and
// borders of unequal size.
TEST(HyperLinkFit, KeepsTheEdgeOrCentreTheStyleNames) {
  struct Case {
    const char* what;
    unsigned style;
    Rect window, client;
    int textWidth, textHeight;
    Rect fitted;
  };
  // 320 wide and 14 high. Most rows pass it as both window and client, which means no borders.
  const Rect win{10, 100, 330, 114};
  const Case cases[] = {
      // Centred keeps its centre (170): (320 - 100) / 2 = 110 off each side.
      {"SS_CENTER", capstan::kSsCenter, win, win, 100, 13, {120, 100, 220, 113}},
      {"SS_RIGHT", capstan::kSsRight, win, win, 100, 13, {230, 100, 330, 113}},
      {"neither", 0, win, win, 100, 13, {10, 100, 110, 113}},
      // Centred vertically: (14 - 9) / 2 = 2 rounds toward zero, so the odd pixel stays; so across.
      {"SS_CENTERIMAGE", capstan::kSsCenterImage, win, win, 100, 9, {10, 102, 110, 112}},
      {"SS_CENTER | SS_CENTERIMAGE",
       capstan::kSsCenter | capstan::kSsCenterImage,
       win,
       win,
       101,
       9,
       {119, 102, 221, 112}},
      // A text wider than the control grows it; odd differences round toward zero.
      {"SS_CENTER growing", capstan::kSsCenter, win, win, 331, 13, {5, 100, 335, 113}},
      // Borders keep their size: 2 px on each side and at the top, 1 at the bottom.
      {"borders", 0, {0, 0, 50, 20}, {2, 2, 48, 19}, 30, 10, {0, 0, 34, 13}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capstan::FitRectToText(c.window, c.client, c.textWidth, c.textHeight, c.style), c.fitted) << c.what;
  }
}

// Compares the texts exactly, including line breaks and the trailing blank of code 26.
TEST(HyperLinkErrors, NameEachCodeAfterTheCommonPrefix) {
  struct Case {
    int code;
    const wchar_t* text;
  };
  // The last two rows, 1 and -7, have no text of their own and must show their number.
  const Case cases[] = {
      {0, L"The operating system is out\nof memory or resources."},
      {2, L"The specified file was not found."},
      {3, L"The specified path was not found."},
      {5, L"The operating system denied\naccess to the specified file."},
      {8, L"There was not enough memory to complete the operation."},
      {11, L"The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."},
      {26, L"A sharing violation occurred. "},
      {27, L"The filename association is\nincomplete or invalid."},
      {28, L"The DDE transaction could not\nbe completed because the request timed out."},
      {29, L"The DDE transaction failed."},
      {30, L"The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed."},
      {31, L"There is no application associated\nwith the given filename extension."},
      {32, L"The specified dynamic-link library was not found."},
      {1, L"Unknown Error (1) occurred."},
      {-7, L"Unknown Error (-7) occurred."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capstan::LinkErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(capstan::LinkErrorMessage(c.code), std::wstring(L"Unable to open hyperlink:\n\n") + c.text);
  }
}

// Feeds made-up outcomes to OpenerResult, so no opener has to be installed or started.
TEST(HyperLinkOpening, MapsTheOpenersEndingsOntoTheCodes) {
  using platform::process::Outcome;
  struct Case {
    Outcome outcome;
    int code;
  };
  // The first field is the start error, the second whether the program exited, the third its exit
  // code. Exit code 77 stands for endings without a rule, and EIO for start errors without one.
  const Case cases[] = {
      {{0, true, 0, 0}, capstan::kOpenedByOpener},
      {{0, true, 1, 0}, 1},
      {{0, true, 2, 0}, 2},
      {{0, true, 3, 0}, 31},
      {{0, true, 4, 0}, 27},
      {{0, true, 77, 0}, 1},
      {{0, false, 0, 9}, 1},
      {{ENOENT, false, 0, 0}, 31},
      {{EACCES, false, 0, 0}, 5},
      {{ENOMEM, false, 0, 0}, 8},
      {{ENOEXEC, false, 0, 0}, 11},
      {{EIO, false, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capstan::OpenerResult(c.outcome), c.code) << c.outcome.startError << " " << c.outcome.exitCode;
    // Less-or-equal on two truth values means "implies": a result above 32 is allowed only where
    // kOpenedByOpener is expected.
    EXPECT_LE(capstan::OpenerResult(c.outcome) > 32, c.code == capstan::kOpenedByOpener);
  }
  // The same errno that gives 31 for the opener gives the caller's own code here.
  EXPECT_EQ(capstan::StartErrorResult(ENOENT, 2), 2);
}

}  // namespace
