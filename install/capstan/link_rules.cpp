/*
 * Works out the geometry of a hyperlink control and turns the outcome of opening its target into
 * one small set of result codes. OpenLinkTarget runs the desktop's opener, has OpenerResult
 * translate its ending, and tries the browser only if that result is 32 or less. LinkErrorMessage
 * then turns a failure code into text for the user.
 */
#include "install/capstan/link_rules.h"

#include <cerrno>

#include "platform/text/format.h"
#include "platform/text/encoding.h"

namespace capstan {

Rect FitRectToText(const Rect& window, const Rect& client, int textWidth, int textHeight, unsigned style) {
  Rect r = window;
  // The borders are the gaps between window and client: with window {0,0,50,20}, client
  // {2,2,48,19} and a 30 by 10 text, the result is 34 wide and 13 high.
  const int height = textHeight + (client.top - window.top) + (window.bottom - client.bottom);
  const int width = textWidth + (client.left - window.left) + (window.right - client.right);
  if (style & kSsCenterImage) {
    // For a text larger than the control d is negative, and the rectangle grows on both sides.
    const int d = (window.Height() - height) / 2;  // rounds toward zero, as the system's does
    r.top += d;
    r.bottom -= d;
  } else {
    r.bottom = r.top + height;
  }
  if (style & kSsCenter) {
    const int d = (window.Width() - width) / 2;
    r.left += d;
    r.right -= d;
  } else if (style & kSsRight) {
    r.left = r.right - width;
  } else {
    r.right = r.left + width;
  }
  return r;
}

std::wstring LinkErrorText(int code) {
  switch (code) {
    case 0: return L"The operating system is out\nof memory or resources.";
    case 2: return L"The specified file was not found.";
    case 3: return L"The specified path was not found.";
    case 5: return L"The operating system denied\naccess to the specified file.";
    case 8: return L"There was not enough memory to complete the operation.";
    case 11: return L"The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    case 26: return L"A sharing violation occurred. ";
    case 27: return L"The filename association is\nincomplete or invalid.";
    case 28: return L"The DDE transaction could not\nbe completed because the request timed out.";
    case 29: return L"The DDE transaction failed.";
    case 30:
      return L"The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
    case 31: return L"There is no application associated\nwith the given filename extension.";
    case 32: return L"The specified dynamic-link library was not found.";
    // Takes the gaps in the numbering as well, among them 1, which OpenerResult gives for an
    // unspecific ending.
    default: return platform::text::Format(L"Unknown Error (%d) occurred.", code);
  }
}

std::wstring LinkErrorMessage(int code) { return L"Unable to open hyperlink:\n\n" + LinkErrorText(code); }

// The caller chooses the code for a missing program: 31 for the opener, 2 for the browser.
int StartErrorResult(int error, int missing) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return missing;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM:
    case EAGAIN: return 8;
    case ENOEXEC: return 11;
    default: return 0;
  }
}

int OpenerResult(const platform::process::Outcome& outcome) {
  if (outcome.startError) return StartErrorResult(outcome.startError, 31);
  // Must precede the switch: an opener that did not exit normally can carry exit code 0, which
  // would read as success.
  if (!outcome.exited) return 1;
  switch (outcome.exitCode) {
    case 0: return kOpenedByOpener;
    case 2: return 2;
    case 3: return 31;
    case 4: return 27;
    default: return 1;
  }
}

int OpenLinkTarget(const std::wstring& target, const std::string& browser) {
  const std::string t = platform::text::ToUtf8(target);
  const int opened = OpenerResult(platform::process::Run({"xdg-open", t}));
  if (opened > 32 || browser.empty()) return opened;
  const int e = platform::process::Start({browser, t});
  // Once the browser is tried, its result replaces the opener's: a missing browser gives 2 even if
  // the opener had failed with 31.
  return e ? StartErrorResult(e, 2) : kOpenedByBrowser;
}

}  // namespace capstan
