#pragma once
// What the custom actions see of the running installation, and how the installer finds them.
//
// The installer (setup-runner) implements `Installer` and `Window`; an action receives the
// installer's handle (a pointer to its `Installer`, or to its `Window` for the older uninstaller
// exports) as the first argument of its entry. Names with "@" cannot be C symbols, so the library
// exports one table from the decorated name to the entry.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gunwale {

// Message types and buttons of the installer, with the values the system passes.
inline constexpr uint32_t kMessageError = 0x01000000;    // INSTALLMESSAGE_ERROR
inline constexpr uint32_t kMessageWarning = 0x02000000;  // INSTALLMESSAGE_WARNING
inline constexpr uint32_t kMessageUser = 0x03000000;     // INSTALLMESSAGE_USER
inline constexpr uint32_t kMessageTypeMask = 0xFF000000;
inline constexpr uint32_t kButtonsOk = 0;     // MB_OK
inline constexpr uint32_t kButtonsYesNo = 4;  // MB_YESNO
inline constexpr uint32_t kButtonsMask = 0xF;

// Answers.
inline constexpr int kAnswerNone = 0;  // no user interface
inline constexpr int kAnswerOk = 1;    // IDOK
inline constexpr int kAnswerYes = 6;   // IDYES
inline constexpr int kAnswerNo = 7;    // IDNO
inline constexpr int kAnswerBadHandle = -1;

inline constexpr uint32_t kUserExit = 1602;  // ERROR_INSTALL_USEREXIT: the removal stops
inline constexpr uint32_t kErrorMoreData = 234;

// An installer record: fields 0 (the template) to the count given, each empty, a number or a text.
class Record {
 public:
  using Field = std::optional<std::variant<int, std::wstring>>;
  explicit Record(unsigned lastField) : m_fields(lastField + 1) {}
  unsigned LastField() const { return static_cast<unsigned>(m_fields.size()) - 1; }
  bool SetInteger(unsigned field, int value) {
    if (field >= m_fields.size()) return false;
    m_fields[field] = value;
    return true;
  }
  bool SetString(unsigned field, const std::wstring& text) {
    if (field >= m_fields.size()) return false;
    m_fields[field] = text;
    return true;
  }
  const Field& Get(unsigned field) const {
    static const Field none;
    return field < m_fields.size() ? m_fields[field] : none;
  }
  // The field as text: "" when empty, the number in decimal.
  std::wstring Text(unsigned field) const {
    const Field& f = Get(field);
    if (!f) return L"";
    if (const int* n = std::get_if<int>(&*f)) return std::to_wstring(*n);
    return std::get<std::wstring>(*f);
  }

 private:
  std::vector<Field> m_fields;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // A property's value; "" for an unknown property.
  virtual std::wstring GetProperty(const std::wstring& name) = 0;
  // Posts a message (type | buttons) and answers as the user did, or kAnswerNone.
  virtual int ProcessMessage(uint32_t type, const Record& record) = 0;
};

// The older uninstaller's owner window: asks a question in a message box.
class Window {
 public:
  virtual ~Window() = default;
  virtual int MessageBox(const std::wstring& text, const std::wstring& caption, uint32_t buttons) = 0;
  // Shows the title of a file copy's progress.
  virtual void ShowProgress(const std::wstring& title) = 0;
};

// An export's entry: up to three arguments, each read as the export's table says.
using Entry = uint32_t (*)(intptr_t, intptr_t, intptr_t);

// What an entry's first argument is; the others are never read.
enum class Arguments { Installer, Flag, Window, None };

struct Export {
  const char* name;
  Arguments arguments;
  Entry entry;
};

}  // namespace gunwale

// The library's export table, ended by an entry with a null name.
extern "C" __attribute__((visibility("default"))) const gunwale::Export gunwale_exports[];
