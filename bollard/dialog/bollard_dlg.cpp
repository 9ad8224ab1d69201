#include "bollard/dialog/bollard_dlg.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>

#include "bollard/dialog/about_dlg.h"
#include "bollard/dialog/bollard_icon.h"
#include "platform/dialog/default_button.h"
#include "platform/dialog/dialog_units.h"
#include "platform/dialog/file_dialog.h"
#include "platform/dialog/message_box.h"
#include "platform/text/case.h"
#include "platform/text/encoding.h"

namespace bollard {

namespace {

using platform::dialog::DialogUnits;

const wchar_t kCaption[] = L"Bollard";
const char kFilter[] = "XML Files (*.xml)\tAll Files (*)";

std::string U8(const std::wstring& s) { return platform::text::ToUtf8(s); }
std::wstring W(const char* s) { return platform::text::FromUtf8(s ? s : ""); }

// The edit control keeps CR LF; FLTK's text buffer keeps line feeds.
std::string WithoutCr(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s)
    if (c != L'\r') out += c;
  return U8(out);
}
std::wstring WithCrLf(const char* s) {
  std::wstring out;
  for (wchar_t c : W(s)) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

template <typename T>
T* Make(const DialogUnits& du, int x, int y, int w, int h, const char* label = nullptr) {
  return du.Place(new T(0, 0, 0, 0, label), x, y, w, h);
}

Fl_Box* Label(const DialogUnits& du, int x, int y, int w, int h, const char* text) {
  Fl_Box* b = Make<Fl_Box>(du, x, y, w, h, text);
  b->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  return b;
}

}  // namespace

// The dialog's window: a right click that no control takes opens the context menu.
class CBollardDlg::Window : public Fl_Double_Window {
 public:
  Window(CBollardDlg& owner, int w, int h) : Fl_Double_Window(w, h, "Bollard"), m_owner(owner) {}
  int handle(int event) override {
    if (event == FL_PUSH && Fl::event_button() == FL_RIGHT_MOUSE) {
      m_owner.OnContextMenu();
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }

 private:
  CBollardDlg& m_owner;
};

CBollardDlg::CBollardDlg() = default;
CBollardDlg::~CBollardDlg() = default;

int CBollardDlg::DoModal() {
  const DialogUnits du = DialogUnits::OfFont();
  m_window = std::make_unique<Window>(*this, du.X(313), du.Y(255));
  // Controls in tab order: FLTK moves the focus in the order the children were added.
  Label(du, 9, 9, 40, 8, "Script Type:");
  m_scriptType = Make<Fl_Choice>(du, 57, 6, 249, 12);
  // The one-line fields: a label and an edit 249 x 14 at x 57, three units above the label.
  struct LineField {
    int x, y, w;
    const char* label;
    Fl_Input** edit;
  };
  const LineField lines[] = {{27, 27, 22, "Name:", &m_name},
                             {22, 45, 27, "Version:", &m_version},
                             {17, 63, 32, "Filename:", &m_fileName},
                             {23, 81, 26, "Author:", &m_author},
                             {19, 99, 30, "Website:", &m_website},
                             {10, 117, 39, "Description:", &m_description},
                             {12, 135, 37, "Config File:", &m_configFile}};
  for (const LineField& f : lines) {
    Label(du, f.x, f.y, f.w, 8, f.label);
    *f.edit = Make<Fl_Input>(du, 57, f.y - 3, 249, 14);
  }
  Label(du, 15, 159, 34, 8, "Help Text:");
  m_helpBuffer = std::make_unique<Fl_Text_Buffer>();
  m_helpText = Make<Fl_Text_Editor>(du, 57, 150, 249, 78);
  m_helpText->buffer(m_helpBuffer.get());
  // Tab moves on, as in a dialog's edit control: the editor leaves the key to the dialog.
  m_helpText->add_key_binding(FL_Tab, 0, Fl_Text_Editor::kf_ignore);
  m_helpText->add_key_binding(FL_Tab, FL_SHIFT, Fl_Text_Editor::kf_ignore);
  m_helpText->textfont(FL_HELVETICA);
  m_helpText->textsize(platform::dialog::kDialogFontSize);
  Fl_Button* load = Make<Fl_Button>(du, 144, 234, 50, 15, "Load XML");
  platform::dialog::DefaultButton* ok = Make<platform::dialog::DefaultButton>(du, 201, 234, 50, 15, "Save && Exit");
  Fl_Button* cancel = Make<Fl_Button>(du, 258, 234, 50, 15, "Cancel");
  m_window->end();

  load->callback([](Fl_Widget*, void* d) { static_cast<CBollardDlg*>(d)->OnBnClickedLoadxmlButton(); }, this);
  ok->callback([](Fl_Widget*, void* d) { static_cast<CBollardDlg*>(d)->OnBnClickedOk(); }, this);
  cancel->callback([](Fl_Widget*, void* d) { static_cast<CBollardDlg*>(d)->OnCancel(); }, this);
  // The close box and Escape cancel.
  m_window->callback([](Fl_Widget*, void* d) { static_cast<CBollardDlg*>(d)->OnCancel(); }, this);

  OnInitDialog();
  m_window->show();
  while (m_window->shown()) Fl::wait();
  return m_result;
}

void CBollardDlg::OnInitDialog() {
  m_scriptType->add("FTPClient Script");
  m_window->icon(&ProgramIconImage());
  UpdateData(false);
  // A dialog's first control takes the focus; the list is the first in tab order.
  m_scriptType->take_focus();
}

void CBollardDlg::UpdateData(bool save) {
  struct Field {
    Fl_Input* control;
    std::wstring* member;
  };
  const Field fields[] = {{m_name, &m_info.name},
                          {m_version, &m_info.version},
                          {m_fileName, &m_info.fileName},
                          {m_author, &m_info.author},
                          {m_website, &m_info.website},
                          {m_description, &m_info.description},
                          {m_configFile, &m_info.configFile}};
  if (save) {
    for (const Field& f : fields) *f.member = W(f.control->value());
    char* help = m_helpBuffer->text();
    m_info.helpText = WithCrLf(help);
    free(help);
    if (const Fl_Menu_Item* item = m_scriptType->mvalue()) m_info.scriptType = W(item->label());
    return;
  }
  for (const Field& f : fields) f.control->value(U8(*f.member).c_str());
  m_helpBuffer->text(WithoutCr(m_info.helpText).c_str());
  // The first entry that begins with the script type, ignoring case; else the selection stays.
  for (int i = 0; i < m_scriptType->size() - 1; ++i) {
    std::wstring entry = W(m_scriptType->menu()[i].label());
    if (entry.size() >= m_info.scriptType.size() &&
        platform::text::EqualsNoCase(entry.substr(0, m_info.scriptType.size()), m_info.scriptType)) {
      m_scriptType->value(i);
      break;
    }
  }
}

void CBollardDlg::OnBnClickedOk() {
  UpdateData(true);
  if (m_info.name.empty() || m_info.fileName.empty() || m_info.description.empty()) {
    platform::dialog::MessageBox(L"The Script Name, Filename or Description cannot be empty", kCaption,
                                 platform::dialog::kOk | platform::dialog::kIconExclamation);
    return;
  }
  std::string path;
  if (!platform::dialog::ChooseFile({.save = true, .filter = kFilter, .defaultExtension = "xml"}, path)) return;
  std::wstring reason;
  if (!SavePack(path, m_info, reason)) {
    // The pack would be lost with the dialog: say why and let the author choose another file.
    platform::dialog::MessageBox(L"The script info pack could not be saved to " + W(path.c_str()) + L":\n\n" + reason,
                                 kCaption, platform::dialog::kOk | platform::dialog::kIconExclamation);
    return;
  }
  UpdateData(true);
  EndDialog(kIdOk);
}

void CBollardDlg::OnBnClickedLoadxmlButton() {
  std::string path;
  if (!platform::dialog::ChooseFile({.save = false, .filter = kFilter, .defaultExtension = "xml"}, path)) return;
  // The controls are not read first: what was typed since gives way to the member texts.
  LoadPack(path, m_info);
  UpdateData(false);
}

void CBollardDlg::OnCancel() { EndDialog(kIdCancel); }

void CBollardDlg::OnContextMenu() {
  static Fl_Menu_Item menu[2] = {};
  menu[0].label("&About Bollard...");
  const Fl_Menu_Item* chosen = menu->popup(Fl::event_x(), Fl::event_y());
  if (chosen == &menu[0]) CAboutDlg().DoModal();
}

void CBollardDlg::EndDialog(int result) {
  m_result = result;
  m_window->hide();
}

}  // namespace bollard
