/*
 * Turns a compressed byte stream into text lines, and text into compressed sends. Feed inflates a
 * chunk in pieces, adds each piece to m_carry, converts the finished UTF-16 units and passes them
 * to TakeText, which cuts lines and calls the sink before Feed returns. The zlib state, m_carry
 * and m_pending last from chunk to chunk, so a reader must get one stream's chunks in order. Sends
 * likewise have to leave in the order they were deflated.
 */
#include "keelson/admin/ipc_line_reader.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "keelson/runtime/core/byte_buffer.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/net/overlapped_socket.h"
#include "platform/text/text.h"

namespace {
constexpr uint32_t kPieceBytes = 16384;

bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
}  // namespace

CIPCLineReader::Result CIPCLineReader::Feed(const void* bytes, size_t length, const LineSink& sink) {
  Result result = kOk;
  size_t made = 0;
  char piece[kPieceBytes];
  try {
    m_inflate.Inflate(bytes, static_cast<uint32_t>(length), piece, kPieceBytes, [&](const char* out, uint32_t n) {
      made += n;
      // The test comes before the append, so the piece that passes the limit is dropped whole;
      // lines from earlier pieces have already reached the sink.
      if (made > kMaxInflatedPerChunk) {
        result = kTooMuchOutput;
        return false;
      }
      m_carry.append(out, n);
      // Clearing the low bit rounds down to whole units: 7 bytes give 6, or 4 if bytes 4 and 5
      // hold a high surrogate. At most 3 bytes therefore stay in m_carry.
      size_t whole = m_carry.size() & ~size_t(1);
      // The first unit of a surrogate pair waits for its second.
      if (whole >= 2) {
        const uint16_t last =
            static_cast<uint8_t>(m_carry[whole - 2]) | (static_cast<uint8_t>(m_carry[whole - 1]) << 8);
        if (IsHighSurrogate(last)) whole -= 2;
      }
      if (whole == 0) return true;
      const std::wstring text = platform::text::FromUtf16Le(std::string_view(m_carry.data(), whole));
      m_carry.erase(0, whole);
      TakeText(text, sink, result);
      return result == kOk;
    });
  } catch (const CZLIBException&) {
    // What was inflated before the failure has been handed on already.
    if (result != kOk) return result;
    return kInflateFailed;
  }
  return result;
}

// CR and LF each end a line, so the LF of a CR LF finds m_pending empty and is skipped: "ab", CR
// LF, "cd" yields one line and leaves "cd" pending. `result` is written only on failure.
void CIPCLineReader::TakeText(const std::wstring& text, const LineSink& sink, Result& result) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c != L'\r' && c != L'\n') continue;
    m_pending.append(text, start, i - start);
    start = i + 1;
    if (m_pending.empty()) continue;
    std::wstring line;
    line.swap(m_pending);
    line += L"\r\n";
    sink(line);
  }
  m_pending.append(text, start, text.size() - start);
  if (m_pending.size() > kMaxPendingUnits) {
    m_pending.clear();
    m_pending.shrink_to_fit();
    result = kLineTooLong;
  }
}

std::string DeflateLinkText(CDeflateContext& deflater, const std::wstring& text) {
  const std::string bytes = platform::text::ToUtf16Le(text);
  const int32_t n = static_cast<int32_t>(bytes.size());
  // Room for one and a half times the input plus 64: 100 bytes of text give 214.
  CByteBuffer out(n + n / 2 + 64, 4096);
  deflater.Deflate(out, bytes.data(), static_cast<uint32_t>(bytes.size()), Z_SYNC_FLUSH);
  return std::string(reinterpret_cast<const char*>(out.getBytes()), static_cast<size_t>(out.getLength()));
}

void SendLinkText(COverlappedSocket& socket, CDeflateContext& deflater, const std::wstring& text, CService* owner,
                  const wchar_t* site, const wchar_t* tag, const LinkSendHook& posting, const LinkSendHook& lost) {
  char* buffer = nullptr;
  size_t size = 0;
  try {
    const std::string packed = DeflateLinkText(deflater, text);
    if (packed.empty()) return;
    buffer = static_cast<char*>(std::malloc(packed.size()));
    if (!buffer) return;
    std::memcpy(buffer, packed.data(), packed.size());
    size = packed.size();
    // The hook runs before the post because the completion may arrive on another thread before
    // SendAsync returns.
    if (posting) posting(buffer, size);
    socket.SendAsync(buffer, static_cast<uint32_t>(size), 0, owner);
  } catch (CZLIBException& e) {
    WriteCatchLine(site, tag, L"zlib " + std::to_wstring(e.GetErrorNum()));
  } catch (CBlockingSocketException& e) {
    // The buffer is the socket's (freed or kept until the socket goes); it never completes.
    if (buffer && lost) lost(buffer, size);
    WriteCatchLine(site, tag, e.GetErrorString());
  }
}
