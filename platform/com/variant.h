// Automation types: HRESULT codes, the tagged Variant, one-dimensional arrays of variants and the
// error object that carries an HRESULT with its source and description.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::com {

using HRESULT = std::int32_t;

constexpr HRESULT MakeHResult(std::uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// The system's text for an HRESULT ("Unspecified error", ...); "Unknown error 0x%08X" otherwise.
std::wstring ErrorMessage(HRESULT hr);

// A COM error: HRESULT, the source that raised it and its description.
class ComError : public std::exception {
 public:
  explicit ComError(HRESULT hr, std::wstring source = {}, std::wstring description = {});
  // The HRESULT (named so because platform::db::Error cannot have a member called Error).
  HRESULT HResult() const noexcept { return m_hr; }
  const std::wstring& Source() const noexcept { return m_source; }
  const std::wstring& Description() const noexcept { return m_description; }
  // The system text of the code (see ErrorMessage).
  std::wstring ErrorMessage() const { return com::ErrorMessage(m_hr); }
  const char* what() const noexcept override { return m_what.c_str(); }

 private:
  HRESULT m_hr;
  std::wstring m_source;
  std::wstring m_description;
  std::string m_what;
};

// Raises a ComError for a negative HRESULT.
inline void ThrowIfFailed(HRESULT hr) {
  if (hr < 0) throw ComError(hr);
}

enum VarType : std::uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
};

using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// An OLE date: days since 1899-12-30 00:00, the fraction the time of day (negative dates count the
// whole days backwards and the fraction forwards, as OLE does).
using DATE = double;

struct DateParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
  int dayOfWeek = 0;  // 0 Sunday .. 6 Saturday (filled by DateToParts)
  int dayOfYear = 1;  // 1..366 (filled by DateToParts)
};
// False when a part is out of range (year 100..9999, month 1..12, day valid for the month, ...).
bool PartsToDate(const DateParts& parts, DATE& out);
// False for a date outside the years 100..9999. Rounds to the nearest second.
bool DateToParts(DATE date, DateParts& out);
// The parts as a local broken-down time (daylight saving left to the C library).
std::tm PartsToTm(const DateParts& parts);
// The current local time as an OLE date (whole seconds).
DATE NowLocal();

// Currency: a 64-bit integer scaled by 10000.
struct Currency {
  std::int64_t value = 0;
};

// Base of automation objects a variant can hold (VT_DISPATCH).
class Dispatch {
 public:
  virtual ~Dispatch() = default;
};

class Variant;
using VariantArray = std::vector<Variant>;

// A tagged automation value. Strings are std::wstring; VT_BOOL holds -1 or 0; arrays are
// one-dimensional arrays of variants with lower bound 0 (VT_ARRAY | VT_VARIANT), shared by copies.
class Variant {
 public:
  Variant() noexcept : m_vt(VT_EMPTY) { m_u.i = 0; }
  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();

  // Typed constructors: a C++ int is VT_I4, long long VT_I8, double VT_R8, bool VT_BOOL, text VT_BSTR.
  Variant(int v) noexcept : m_vt(VT_I4) { m_u.i = v; }
  Variant(long v) noexcept : m_vt(VT_I4) { m_u.i = static_cast<std::int32_t>(v); }
  Variant(long long v) noexcept : m_vt(VT_I8) { m_u.i = v; }
  Variant(unsigned v) noexcept : m_vt(VT_UI4) { m_u.i = v; }
  Variant(double v) noexcept : m_vt(VT_R8) { m_u.d = v; }
  Variant(bool v) noexcept : m_vt(VT_BOOL) { m_u.i = v ? VARIANT_TRUE : VARIANT_FALSE; }
  Variant(const wchar_t* s);
  Variant(std::wstring s);
  Variant(std::wstring_view s);
  Variant(VariantArray items);

  static Variant Null() noexcept {
    Variant v;
    v.m_vt = VT_NULL;
    return v;
  }
  static Variant I2(std::int16_t v) noexcept {
    Variant r;
    r.m_vt = VT_I2;
    r.m_u.i = v;
    return r;
  }
  static Variant I4(std::int32_t v) noexcept { return Variant(static_cast<int>(v)); }
  static Variant I8(std::int64_t v) noexcept {
    Variant r;
    r.m_vt = VT_I8;
    r.m_u.i = v;
    return r;
  }
  static Variant Int(std::int32_t v) noexcept {
    Variant r;
    r.m_vt = VT_INT;
    r.m_u.i = v;
    return r;
  }
  static Variant UI1(std::uint8_t v) noexcept {
    Variant r;
    r.m_vt = VT_UI1;
    r.m_u.i = v;
    return r;
  }
  static Variant R4(float v) noexcept {
    Variant r;
    r.m_vt = VT_R4;
    r.m_u.d = v;
    return r;
  }
  static Variant Date(DATE d) noexcept {
    Variant r;
    r.m_vt = VT_DATE;
    r.m_u.d = d;
    return r;
  }
  static Variant Cy(Currency c) noexcept {
    Variant r;
    r.m_vt = VT_CY;
    r.m_u.i = c.value;
    return r;
  }
  static Variant Error(HRESULT scode) noexcept {
    Variant r;
    r.m_vt = VT_ERROR;
    r.m_u.i = scode;
    return r;
  }
  static Variant Object(std::shared_ptr<Dispatch> obj);
  // A VT_BOOL that keeps the raw 16-bit value it was given (1 stays 1, as a caller may pass it).
  static Variant RawBool(std::int16_t v) noexcept {
    Variant r;
    r.m_vt = VT_BOOL;
    r.m_u.i = v;
    return r;
  }
  // An integer-held type (VT_I1, VT_UI2, VT_UI4, VT_UI8, VT_UINT, VT_ERROR, ...) from its raw bits.
  static Variant RawInteger(VarType vt, std::int64_t v) noexcept {
    Variant r;
    r.m_vt = vt;
    r.m_u.i = v;
    return r;
  }

  VarType Type() const noexcept { return m_vt; }
  bool IsEmpty() const noexcept { return m_vt == VT_EMPTY; }
  bool IsNull() const noexcept { return m_vt == VT_NULL; }
  bool IsNullOrEmpty() const noexcept { return m_vt == VT_NULL || m_vt == VT_EMPTY; }
  bool IsArray() const noexcept { return m_vt == (VT_ARRAY | VT_VARIANT); }
  bool IsNumeric() const noexcept;

  void Clear() noexcept;

  // Conversions in the manner of VariantChangeType: VT_EMPTY converts to 0, "" or false; VT_NULL,
  // arrays and objects raise DISP_E_TYPEMISMATCH; out-of-range values DISP_E_OVERFLOW; text is
  // parsed (numbers, "True"/"False", dates "YYYY-MM-DD[ HH:MM:SS]" or "M/D/YYYY[ H:MM:SS]").
  // Doubles round half to even on their way to integers, as automation does.
  std::int16_t ToInt16() const;
  std::int32_t ToInt32() const;
  std::int64_t ToInt64() const;
  std::uint8_t ToUInt8() const;
  double ToDouble() const;
  bool ToBool() const;
  DATE ToDate() const;
  Currency ToCurrency() const;
  // Text form: numbers in C-locale digits, booleans "True"/"False", dates "M/D/YYYY H:MM:SS AM"
  // (the time left out at midnight, the date left out on day 0), VT_EMPTY "".
  std::wstring ToString() const;
  // A new variant of the given type (VT_EMPTY and VT_NULL give those values).
  Variant ChangeType(VarType vt) const;

  // Raw access (only for the matching type; no conversion).
  std::int64_t RawInt() const noexcept { return m_u.i; }
  double RawDouble() const noexcept { return m_u.d; }
  const std::wstring& RawString() const;  // VT_BSTR only; raises DISP_E_TYPEMISMATCH otherwise
  const VariantArray& Array() const;      // arrays only; raises DISP_E_TYPEMISMATCH otherwise
  VariantArray& MutableArray();
  const std::shared_ptr<Dispatch>& ObjectRef() const;  // VT_DISPATCH only

  // Equality in value and type (VT_I4 5 differs from VT_I2 5); arrays compare element-wise.
  bool operator==(const Variant& o) const;

 private:
  void CopyFrom(const Variant& o);
  VarType m_vt;
  union {
    std::int64_t i;
    double d;
    std::wstring* s;
    std::shared_ptr<VariantArray>* a;
    std::shared_ptr<Dispatch>* o;
  } m_u;
};

// Safe-array helpers for one-dimensional arrays of variants with lower bound 0.
Variant MakeArray(VariantArray items);
std::size_t ArrayCount(const Variant& array);                          // DISP_E_TYPEMISMATCH when not an array
const Variant& ArrayElement(const Variant& array, std::size_t index);  // DISP_E_BADINDEX when out of range
void SetArrayElement(Variant& array, std::size_t index, Variant value);

}  // namespace platform::com
