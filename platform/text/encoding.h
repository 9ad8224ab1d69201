#pragma once
// Text conversions at the edges of the system. Inside, text is std::wstring (UTF-32 on Linux);
// outside it is UTF-8 (file names, SQLite, OpenSSL, the FTP wire), UTF-16LE (the administration
// link), the locale's character set ("ANSI", where the system falls back to it) or Windows-1252.
#include <string>
#include <string_view>

namespace platform::text {

// UTF-8 of a wide text. U+DC80..U+DCFF (bytes that FromUtf8 found to be no part of valid UTF-8)
// become those bytes again; other code points that cannot be encoded (surrogates, beyond
// U+10FFFF) become U+FFFD.
std::string ToUtf8(std::wstring_view s);

// Strict UTF-8: no overlong forms, no 5- or 6-byte forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// Decodes strict UTF-8; on invalid input answers false and leaves `out` untouched.
bool TryFromUtf8(std::string_view s, std::wstring& out);

// Decodes UTF-8 without loss: each byte that is no part of valid UTF-8 becomes the code point
// U+DC00 + byte (U+DC80..U+DCFF), which ToUtf8 turns back into that byte. So a name whose bytes
// are not valid UTF-8 keeps them through the wide texts and no two such names meet. What must be
// valid text (a check, an exchange in UTF-16) uses TryFromUtf8.
std::wstring FromUtf8(std::string_view s);

// Windows-1252. The five bytes the code page leaves undefined map to the C1 control of the same
// value, as the Windows conversion does, so every byte round-trips. Only for what a stored format
// or another program fixes to this code page; everything else uses the ANSI code page below.
std::wstring FromWindows1252(std::string_view s);
std::string ToWindows1252(std::wstring_view s, char fallback = '?');

// The system's ANSI code page: on Linux the character set of the locale (LC_ALL, LC_CTYPE, LANG).
// UTF-8 for a UTF-8 locale and for the C and POSIX locales, whose ASCII it contains; Windows-1252,
// the nearest the system knows, for a locale of another character set.
enum class AnsiCodePage { kUtf8, kWindows1252 };
AnsiCodePage CodePageOfLocale(std::string_view localeName);
AnsiCodePage SystemAnsiCodePage();  // read once from the environment

// Text in the ANSI code page. In UTF-8, bytes that are not valid UTF-8 are read as Windows-1252,
// one character each, so that no byte is lost; `fallback` stands for what Windows-1252 lacks.
std::wstring FromAnsi(std::string_view s);
std::string ToAnsi(std::wstring_view s, char fallback = '?');

// UTF-16 little-endian bytes, no terminator; code points beyond the BMP as surrogate pairs.
std::string ToUtf16Le(std::wstring_view s);
// An odd trailing byte is ignored; lone surrogates become U+FFFD.
std::wstring FromUtf16Le(std::string_view bytes);

}  // namespace platform::text
