/*
 * Builds and runs a modal warning that shows the detected version and a download link, and answers
 * whether to continue. The caller fills the public members before DoModal, which copies them into
 * the widgets and then runs its own event loop. The buttons and the window share one callback,
 * which stores its result and hides the window, and that ends the loop.
 */
#include "install/capstan/mdac_warning_dlg.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

#include "install/capstan/hyper_link.h"
#include "install/capstan/link_rules.h"
#include "platform/dialog/default_button.h"
#include "platform/dialog/dialog_units.h"
#include "platform/text/encoding.h"

namespace capstan {

namespace {

const char kWarning[] =
    "WARNING! The MDAC version detected on this computer is out of date.\n\nOrvik FTP Server requires at least MDAC "
    "Version 2.70 to operate properly. Please Visit the URL below to update your MDAC version.";

// What Close needs for one way out of the dialog. The objects live on DoModal's stack, which is
// enough because the loop ends before they go.
struct Closer {
  Fl_Window* window;
  int* result;
  int value;
};

void Close(Fl_Widget*, void* data) {
  auto* c = static_cast<Closer*>(data);
  *c->result = c->value;
  c->window->hide();
}

}  // namespace

CMDACWarningDlg::CMDACWarningDlg() = default;
CMDACWarningDlg::~CMDACWarningDlg() = default;

int CMDACWarningDlg::DoModal() {
  using platform::dialog::DialogUnits;
  const DialogUnits du = DialogUnits::OfFont();
  // The window becomes the current FLTK group, so widgets made before end() become its children
  // and are deleted with it.
  Fl_Double_Window window(du.X(226), du.Y(140), "Orvik FTP Server Setup - MDAC Version Warning");
  // Controls in tab order.
  auto* ok = du.Place(new platform::dialog::DefaultButton(0, 0, 0, 0, "Continue Installation"), 87, 120, 80, 14);
  auto* link =
      du.Place(new CHyperLink(0, 0, 0, 0, "Click Here to Download the Latest MDAC Version", kSsCenter), 6, 63, 213, 8);
  auto* warning = du.Place(new Fl_Box(0, 0, 0, 0, kWarning), 6, 6, 216, 48);
  warning->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_WRAP);
  auto* line = du.Place(new Fl_Box(0, 0, 0, 0), 3, 78, 219, 1);
  line->box(FL_ENGRAVED_FRAME);
  line->size(line->w(), 2);  // an etched line is two pixels high at any scale
  // Kept in a local because FLTK stores the label's pointer, not a copy; the text must last as
  // long as the box is shown.
  const std::string version = platform::text::ToUtf8(m_strVersion);
  du.Place(new Fl_Box(0, 0, 0, 0, version.c_str()), 6, 90, 216, 8);
  auto* cancel = du.Place(new Fl_Button(0, 0, 0, 0, "Cancel"), 171, 120, 50, 14);
  // The 2.70 here and in kWarning is literal text; changing kRequiredVersion does not change it.
  du.Place(new Fl_Box(0, 0, 0, 0, "Version 2.70 Required"), 3, 105, 219, 8);
  window.end();
  window.set_modal();

  Closer onOk{&window, &m_result, kIdOk}, onCancel{&window, &m_result, kIdCancel};
  ok->callback(Close, &onOk);
  cancel->callback(Close, &onCancel);
  window.callback(Close, &onCancel);  // Escape and the close box

  // The dialog's initialisation: the link gets its target, fits itself and shows it as tooltip.
  link->PreSubclassWindow();
  link->SetLinkTarget(m_linkTarget);
  link->SetBrowserCommand(m_browser);
  // Set again on each run, so a dialog shown twice does not start from the earlier answer.
  m_result = kIdCancel;
  window.show();
  ok->take_focus();
  while (window.shown()) Fl::wait();
  return m_result;
}

}  // namespace capstan
