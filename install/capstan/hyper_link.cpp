/*
 * Draws a text as a web link and opens its target on a click. PreSubclassWindow must run once the
 * control is in its window; until then, setters store their values without fitting or redrawing.
 * Entering or moving over the control turns hovering on and starts a timer, and that timer, not
 * the leave event, turns it off when the pointer is gone. A release inside the control opens the
 * target, and the result decides between the visited colour and an error message.
 */
#include "install/capstan/hyper_link.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include "install/capstan/link_rules.h"
#include "platform/dialog/message_box.h"
#include "platform/text/encoding.h"

namespace capstan {

namespace {

constexpr double kTimerSeconds = 0.1;
constexpr int kRepaintBelow = 10;  // the underline's pixels below the control

}  // namespace

CHyperLink::CHyperLink(int x, int y, int w, int h, const char* text, unsigned style)
    : Fl_Box(x, y, w, h),
      m_crLinkColour(fl_rgb_color(0, 0, 238)),
      m_crVisitedColour(fl_rgb_color(85, 26, 139)),
      m_crHoverColour(fl_rgb_color(255, 0, 0)),
      m_text(text ? text : ""),
      m_style(style) {
  box(FL_FLAT_BOX);
}

CHyperLink::~CHyperLink() {
  // The timer must not fire into a destroyed control.
  Fl::remove_timeout(TimerTick, this);
}

void CHyperLink::PreSubclassWindow() {
  m_attached = true;
  // The order lets each fill in for the other: an empty target takes the text, then an empty text
  // takes the target. With both empty, both stay empty.
  if (m_strURL.empty()) m_strURL = platform::text::FromUtf8(m_text);
  if (m_text.empty()) m_text = platform::text::ToUtf8(m_strURL);
  FitWindowToText();
  copy_tooltip(platform::text::ToUtf8(m_strURL).c_str());
}

// Just the target and tooltip change; the shown text stays.
void CHyperLink::SetLinkTarget(const std::wstring& target) {
  m_strURL = target;
  if (m_attached) {
    FitWindowToText();
    copy_tooltip(platform::text::ToUtf8(m_strURL).c_str());
  }
}

void CHyperLink::MarkVisited(bool visited) {
  m_bVisited = visited;
  if (m_attached) redraw();
}

void CHyperLink::SetUnderlineMode(int mode) {
  if (mode == m_nUnderline) return;
  m_nUnderline = mode;
  if (m_attached) redraw();
}

bool CHyperLink::Underlined() const { return m_nUnderline == 1 || (m_nUnderline == -1 && m_bOverControl); }

void CHyperLink::FitWindowToText() {
  if (!m_attached || !m_bAdjustToFit) return;
  // fl_measure uses the current font, so this must come first. A starting width of 0 means no
  // wrapping, and the last argument 0 keeps "@" from being read as a symbol.
  fl_font(labelfont(), labelsize());
  int tw = 0, th = 0;
  fl_measure(m_text.c_str(), tw, th, 0);
  // The control draws no border: its window and client rectangles are the same.
  const Rect window{x(), y(), x() + w(), y() + h()};
  const Rect r = FitRectToText(window, window, tw, th, m_style);
  // Marks the old area before the resize; otherwise pixels outside a smaller new rectangle would
  // stay on screen.
  if (parent()) parent()->damage(FL_DAMAGE_ALL, x(), y(), w(), h());
  resize(r.left, r.top, r.Width(), r.Height());
  redraw();
}

void CHyperLink::draw() {
  // The background in the dialog's face colour, then the text in the colour of its state.
  draw_box(FL_FLAT_BOX, FL_BACKGROUND_COLOR);
  fl_font(labelfont(), labelsize());
  // Hovering wins over visited, and visited over the plain link colour.
  fl_color(m_bOverControl ? m_crHoverColour : m_bVisited ? m_crVisitedColour : m_crLinkColour);
  Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_CLIP;
  align |= (m_style & kSsCenter) ? FL_ALIGN_CENTER : (m_style & kSsRight) ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT;
  // Without the top flag FLTK centres the text vertically.
  if (!(m_style & kSsCenterImage)) align |= FL_ALIGN_TOP;
  fl_draw(m_text.c_str(), x(), y(), w(), h(), align, nullptr, 0);
  if (Underlined()) {
    int tw = 0, th = 0;
    fl_measure(m_text.c_str(), tw, th, 0);
    // The underline repeats the text's alignment by hand: centred in a width of 200, a text 80
    // wide starts at x() + 60 and the line ends at x() + 139.
    const int left = (m_style & kSsCenter) ? x() + (w() - tw) / 2 : (m_style & kSsRight) ? x() + w() - tw : x();
    const int top = (m_style & kSsCenterImage) ? y() + (h() - th) / 2 : y();
    const int base = top + fl_height() - fl_descent() + 1;
    fl_line(left, base, left + tw - 1, base);
  }
}

int CHyperLink::handle(int event) {
  switch (event) {
    case FL_ENTER:
    case FL_MOVE:
      OnMouseMove();
      if (window()) window()->cursor(FL_CURSOR_HAND);
      Fl_Box::handle(event);
      return 1;  // so that moves keep arriving
    case FL_LEAVE:
      if (window()) window()->cursor(FL_CURSOR_DEFAULT);
      return Fl_Box::handle(event);
    // FLTK sends the release to the widget that took the push, so without this 1 no click would
    // arrive.
    case FL_PUSH: return 1;
    case FL_RELEASE:
      // Letting go outside the control cancels the click.
      if (Fl::event_inside(this)) OnLinkClicked();
      return 1;
    default: return Fl_Box::handle(event);
  }
}

void CHyperLink::OnMouseMove() {
  if (m_bOverControl) return;
  m_bOverControl = true;
  redraw();
  // A click clears m_bOverControl while the timer still runs, so this separate flag keeps a second
  // timer from being added at the next move.
  if (!m_timerRunning) {
    m_timerRunning = true;
    Fl::add_timeout(kTimerSeconds, TimerTick, this);
  }
}

void CHyperLink::TimerTick(void* self) { static_cast<CHyperLink*>(self)->OnTimer(); }

void CHyperLink::OnTimer() {
  int mx = 0, my = 0;
  Fl::get_mouse(mx, my);
  Fl_Window* win = window();
  // The mouse position is in screen coordinates but x() and y() count from the window, so the
  // window's origin is taken off.
  const int cx = win ? mx - win->x_root() : mx;
  const int cy = win ? my - win->y_root() : my;
  const bool inside = cx >= x() && cx < x() + w() && cy >= y() && cy < y() + h();
  if (inside) {
    Fl::repeat_timeout(kTimerSeconds, TimerTick, this);
    return;
  }
  m_bOverControl = false;
  m_timerRunning = false;
  // The underline may reach below the control: repaint a little below it too.
  if (parent()) parent()->damage(FL_DAMAGE_ALL, x(), y(), w(), h() + kRepaintBelow);
  redraw();
}

void CHyperLink::OnLinkClicked() {
  m_bOverControl = false;
  redraw();
  const int result = OpenLinkTarget(m_strURL);
  // Results above 32 mean success. A failed try also clears an earlier visited mark, which the
  // redraw asked for above will show.
  m_bVisited = result > 32;
  if (m_bVisited) {
    MarkVisited(true);
  } else {
    fl_beep(FL_BEEP_ERROR);  // the exclamation sound
    ReportLinkError(result);
  }
}

// The member hides the free function of the same name, so the namespace is needed to reach it.
int CHyperLink::OpenLinkTarget(const std::wstring& target) { return capstan::OpenLinkTarget(target, m_browser); }

void CHyperLink::ReportLinkError(int code) {
  platform::dialog::MessageBox(LinkErrorMessage(code), L"Capstan",
                               platform::dialog::kOk | platform::dialog::kIconExclamation);
}

}  // namespace capstan
