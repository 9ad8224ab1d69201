/*
 * Formats printf-style text with Windows conventions into wide or UTF-8 strings. The public
 * functions copy the caller's argument list and pass it to Engine, which walks the format once,
 * parsing flags, width, precision, size and conversion in that order and taking arguments as it
 * meets them. Numbers are handed to snprintf through a rebuilt conversion, while strings and
 * characters are converted and padded here. Out holds the result and hides the difference between
 * the two output types.
 */
#include "platform/text/format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/text/encoding.h"

namespace platform::text {
namespace {

// ---- the Windows-convention printf engine, for either output character type ----

std::wstring WidenNarrowArg(const char* s, size_t n) {
  // A byte such as 0xE9 on its own is not valid UTF-8, and FromAnsi then reads it as Windows-1252
  // whichever code page the system uses.
  std::string_view v(s, n);
  std::wstring w;
  if (TryFromUtf8(v, w)) return w;
  return FromAnsi(v);
}

template <typename Ch>
struct Out;

// Units* must answer exactly the number of characters that the matching writer appends, because
// padding is worked out from it before anything is written. For a narrow argument that means
// decoding twice: "caf\xC3\xA9" is five bytes but four units.
template <>
struct Out<wchar_t> {
  std::wstring s;
  void Ascii(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(p[i]);
  }
  void Wide(const wchar_t* p, size_t n) { s.append(p, n); }
  void Narrow(const char* p, size_t n) { s += WidenNarrowArg(p, n); }
  void Pad(size_t n, char c) { s.append(n, static_cast<wchar_t>(c)); }
  static size_t UnitsWide(const wchar_t*, size_t n) { return n; }
  static size_t UnitsNarrow(const char* p, size_t n) { return WidenNarrowArg(p, n).size(); }
};

// Widths count UTF-8 bytes here, so a wide U+00E9 takes two units of the field.
template <>
struct Out<char> {
  std::string s;
  void Ascii(const char* p, size_t n) { s.append(p, n); }
  void Wide(const wchar_t* p, size_t n) { s += ToUtf8(std::wstring_view(p, n)); }
  void Narrow(const char* p, size_t n) { s.append(p, n); }
  void Pad(size_t n, char c) { s.append(n, c); }
  static size_t UnitsWide(const wchar_t* p, size_t n) { return ToUtf8(std::wstring_view(p, n)).size(); }
  static size_t UnitsNarrow(const char*, size_t n) { return n; }
};

// What the size prefix of a conversion asks for. The double conversions do not look at it, so %Lf
// reads a plain double.
enum class Size { kDefault, kChar, kShort, k32, k64, kPtr, kLongDouble, kWide, kNarrow };

template <typename Ch>
std::basic_string<Ch> Engine(const Ch* fmt, va_list ap) {
  Out<Ch> out;
  if (!fmt) return {};
  const bool wideFormat = sizeof(Ch) == sizeof(wchar_t);
  for (const Ch* p = fmt; *p;) {
    if (*p != Ch('%')) {
      const Ch* q = p;
      while (*q && *q != Ch('%')) ++q;
      if constexpr (sizeof(Ch) == sizeof(wchar_t)) out.Wide(p, q - p);
      else out.Narrow(p, q - p);
      p = q;
      continue;
    }
    const Ch* start = p++;
    if (*p == Ch('%')) {
      out.Ascii("%", 1);
      ++p;
      continue;
    }
    std::string flags;
    while (*p == Ch('-') || *p == Ch('+') || *p == Ch(' ') || *p == Ch('#') || *p == Ch('0')) {
      // Repeats are dropped, which keeps the conversion rebuilt for snprintf short.
      if (flags.find(static_cast<char>(*p)) == std::string::npos) flags += static_cast<char>(*p);
      ++p;
    }
    // -1 stands for "not given". For precision this differs from 0, which "%.s" yields and which
    // prints no characters of a string.
    int width = -1, precision = -1;
    if (*p == Ch('*')) {
      width = va_arg(ap, int);
      if (width < 0) {
        flags += '-';
        // A negative '*' width means left alignment: -4 acts as "-" with width 4. INT32_MIN has no
        // positive counterpart in an int, hence the special case.
        width = width == INT32_MIN ? INT32_MAX : -width;
      }
      ++p;
    } else {
      while (*p >= Ch('0') && *p <= Ch('9')) {
        width = (width < 0 ? 0 : width) * 10 + (*p - Ch('0'));
        // The cap keeps the next multiplication by ten within an int however many digits follow.
        if (width > 1 << 20) width = 1 << 20;
        ++p;
      }
    }
    if (*p == Ch('.')) {
      ++p;
      precision = 0;
      if (*p == Ch('*')) {
        // A negative value from '*' stays negative and so counts as no precision.
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= Ch('0') && *p <= Ch('9')) {
          precision = precision * 10 + (*p - Ch('0'));
          if (precision > 1 << 20) precision = 1 << 20;
          ++p;
        }
      }
    }
    Size size = Size::kDefault;
    if (*p == Ch('I')) {
      // I64 and I32 must be tried before a bare I. p[2] is read only after p[1] matched, so a
      // format ending in "%I" is not read past its terminator.
      if (p[1] == Ch('6') && p[2] == Ch('4')) {
        size = Size::k64;
        p += 3;
      } else if (p[1] == Ch('3') && p[2] == Ch('2')) {
        size = Size::k32;
        p += 3;
      } else {
        size = Size::kPtr;
        ++p;
      }
    } else if (*p == Ch('h')) {
      ++p;
      if (*p == Ch('h')) {
        size = Size::kChar;
        ++p;
      } else {
        size = Size::kShort;
      }
    } else if (*p == Ch('l')) {
      ++p;
      if (*p == Ch('l')) {
        size = Size::k64;
        ++p;
      } else {
        size = Size::k32;
      }
    } else if (*p == Ch('w')) {
      size = Size::kWide;
      ++p;
    } else if (*p == Ch('z') || *p == Ch('j') || *p == Ch('t')) {
      size = Size::kPtr;
      ++p;
    } else if (*p == Ch('L')) {
      size = Size::kLongDouble;
      ++p;
    }
    const Ch conv = *p;
    if (!conv) {  // a lone conversion at the end is written as it stands
      for (const Ch* q = start; q < p; ++q) {
        char c = static_cast<char>(*q);
        out.Ascii(&c, 1);
      }
      break;
    }
    ++p;
    const bool left = flags.find('-') != std::string::npos;
    const bool zero = flags.find('0') != std::string::npos;
    // Pads around emit to the field width, given the size of the text in output characters. Left
    // alignment beats the 0 flag; without it, 0 fills strings with zeros too.
    auto padded = [&](size_t units, auto&& emit) {
      const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
      if (!left && units < w) out.Pad(w - units, zero ? '0' : ' ');
      emit();
      if (left && units < w) out.Pad(w - units, ' ');
    };
    // lenmod must fit the type of value: "ll" for the 64-bit integers, an empty one for double.
    // "%05d" becomes "%0*.*lld" with width 5 and precision -1, which snprintf treats as absent.
    auto numeric = [&](const char* lenmod, char c, auto value) {
      std::string conversion = "%" + flags + "*.*";
      conversion += lenmod;
      conversion += c;
      char buf[512];
      int n = std::snprintf(buf, sizeof buf, conversion.c_str(), width < 0 ? 0 : width, precision, value);
      if (n < 0) return;
      // n is the full length even when buf was too small. "%0600d" needs 600 characters, so it is
      // printed again into a buffer with room for the terminator.
      if (static_cast<size_t>(n) < sizeof buf) {
        out.Ascii(buf, static_cast<size_t>(n));
      } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), conversion.c_str(), width < 0 ? 0 : width, precision, value);
        out.Ascii(big.data(), static_cast<size_t>(n));
      }
    };
    switch (conv) {
      case Ch('d'):
      case Ch('i'): {
        long long v;
        switch (size) {
          case Size::kChar: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Size::kShort: v = static_cast<short>(va_arg(ap, int)); break;
          case Size::k64: v = va_arg(ap, long long); break;
          case Size::kPtr: v = va_arg(ap, ptrdiff_t); break;
          // %ld lands here as well and takes 32 bits; 64-bit values need %lld or %I64d.
          default: v = static_cast<int32_t>(va_arg(ap, int)); break;
        }
        numeric("ll", 'd', v);
        break;
      }
      case Ch('u'):
      case Ch('x'):
      case Ch('X'):
      case Ch('o'): {
        unsigned long long v;
        switch (size) {
          case Size::kChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Size::kShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Size::k64: v = va_arg(ap, unsigned long long); break;
          case Size::kPtr: v = va_arg(ap, size_t); break;
          default: v = static_cast<uint32_t>(va_arg(ap, unsigned)); break;
        }
        numeric("ll", static_cast<char>(conv), v);
        break;
      }
      case Ch('f'):
      case Ch('F'):
      case Ch('e'):
      case Ch('E'):
      case Ch('g'):
      case Ch('G'):
      case Ch('a'):
      case Ch('A'): {
        double v = va_arg(ap, double);
        numeric("", static_cast<char>(conv), v);
        break;
      }
      case Ch('p'): {
        void* v = va_arg(ap, void*);
        char buf[32];
        // The digits are already fixed at two per pointer byte, 16 on a 64-bit system, so width is
        // applied by padded and precision plays no part.
        int n = std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
        padded(static_cast<size_t>(n), [&] { out.Ascii(buf, static_cast<size_t>(n)); });
        break;
      }
      // The pointer is still taken from the list so that the arguments after it stay in step.
      case Ch('n'): (void)va_arg(ap, void*); break;
      case Ch('c'):
      case Ch('C'): {
        // In a wide format %c is wide and %C narrow; in a narrow format the reverse.
        bool wideArg = (conv == Ch('c')) == wideFormat;
        // h forces a narrow and l or w a wide argument, whatever the format type and the case of
        // the letter.
        if (size == Size::kShort || size == Size::kChar) wideArg = false;
        if (size == Size::k32 || size == Size::kWide) wideArg = true;
        if (wideArg) {
          wchar_t c = static_cast<wchar_t>(va_arg(ap, wint_t));
          padded(Out<Ch>::UnitsWide(&c, 1), [&] { out.Wide(&c, 1); });
        } else {
          char c = static_cast<char>(va_arg(ap, int));
          padded(Out<Ch>::UnitsNarrow(&c, 1), [&] { out.Narrow(&c, 1); });
        }
        break;
      }
      case Ch('s'):
      case Ch('S'):
      case Ch('Z'): {
        bool wideArg = (conv == Ch('s')) == wideFormat;
        if (size == Size::kShort || size == Size::kChar) wideArg = false;
        if (size == Size::k32 || size == Size::kWide) wideArg = true;
        if (wideArg) {
          const wchar_t* s = va_arg(ap, const wchar_t*);
          if (!s) s = L"(null)";
          size_t n = 0;
          while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
          padded(Out<Ch>::UnitsWide(s, n), [&] { out.Wide(s, n); });
        } else {
          const char* s = va_arg(ap, const char*);
          if (!s) s = "(null)";
          size_t n = 0;
          while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
          padded(Out<Ch>::UnitsNarrow(s, n), [&] { out.Narrow(s, n); });
        }
        break;
      }
      default:  // unknown conversion: written as it stands, no argument taken
        for (const Ch* q = start; q < p; ++q) {
          if constexpr (sizeof(Ch) == sizeof(wchar_t)) out.Wide(q, 1);
          else out.Narrow(q, 1);
        }
        break;
    }
  }
  // A member of a local object is not moved by itself on return, so the move saves a copy of the
  // text.
  return std::move(out.s);
}

}  // namespace

std::wstring VFormat(const wchar_t* fmt, va_list args) {
  va_list ap;
  // Engine uses up the copy; args stays where it was, and ending it remains the caller's task.
  va_copy(ap, args);
  std::wstring s = Engine<wchar_t>(fmt, ap);
  va_end(ap);
  return s;
}

std::wstring Format(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

std::string VFormatA(const char* fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  std::string s = Engine<char>(fmt, ap);
  va_end(ap);
  return s;
}

std::string FormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormatA(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace platform::text
