#pragma once
// A static text made a web link: drawn in link colours, underlined while the mouse is over it,
// with a hand cursor and a tooltip naming the target, which a click opens.
#include <FL/Fl_Box.H>

#include <string>

namespace capstan {

class CHyperLink : public Fl_Box {
 public:
  // A static's text alignment, as the dialog gives it (SS_CENTER, SS_RIGHT, SS_CENTERIMAGE).
  CHyperLink(int x, int y, int w, int h, const char* text, unsigned style);
  ~CHyperLink() override;

  // Takes the control's text as the target when none is set and the target as the text when the
  // control has none, fits the control to its text and gives it its tooltip. Called once the
  // control is in its window.
  void PreSubclassWindow();

  void SetLinkTarget(const std::wstring& target);
  const std::wstring& LinkTarget() const { return m_strURL; }
  void MarkVisited(bool visited);
  void SetUnderlineMode(int mode);
  // The browser started when the desktop's opener fails; empty for none.
  void SetBrowserCommand(std::string command) { m_browser = std::move(command); }

  int OpenLinkTarget(const std::wstring& target);
  void ReportLinkError(int code);

  bool Hovering() const { return m_bOverControl; }

 protected:
  void draw() override;
  int handle(int event) override;

 private:
  void FitWindowToText();
  void OnMouseMove();
  void OnTimer();
  void OnLinkClicked();
  bool Underlined() const;
  static void TimerTick(void* self);

  Fl_Color m_crLinkColour;
  Fl_Color m_crVisitedColour;
  Fl_Color m_crHoverColour;
  bool m_bOverControl = false;
  bool m_bVisited = false;
  int m_nUnderline = -1;  // 1 always, 0 never, -1 while hovering
  bool m_bAdjustToFit = true;
  std::wstring m_strURL;
  std::string m_text;
  std::string m_browser;
  unsigned m_style;
  bool m_attached = false;
  bool m_timerRunning = false;
  const int m_nTimerID = 100;  // the hover timer, every 100 ms
};

}  // namespace capstan
