#pragma once
// The receiving half of one end of the administration link: the peer's zlib stream inflated
// piece by piece, the UTF-16LE bytes turned into text, and every complete line handed on as soon
// as its line end has arrived. Both ends read their peer this way.
//
// What a peer can make the reader hold is bounded: the inflated output of one received chunk
// (a small chunk may inflate to a great deal) and the text of a line whose end has not arrived
// yet. A peer that goes beyond either bound is broken or hostile; the reader says so and the
// connection ends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "keelson/runtime/codec/deflate_context.h"

class COverlappedSocket;
class CService;

class CIPCLineReader {
 public:
  // At most this much inflated output from one received chunk.
  static constexpr size_t kMaxInflatedPerChunk = 8u << 20;
  // At most this many UTF-16 code units in a line still waiting for its end.
  static constexpr size_t kMaxPendingUnits = 4u << 20;

  enum Result { kOk, kInflateFailed, kTooMuchOutput, kLineTooLong };

  // Called with each complete line, CR LF appended (the form the lexer expects). Lines empty
  // after their line end is removed are skipped.
  using LineSink = std::function<void(const std::wstring& line)>;

  // Inflates one received chunk and hands on each line it completes. A byte of a UTF-16 unit
  // (or the first unit of a surrogate pair) cut by the chunk's end waits for the next chunk.
  Result Feed(const void* bytes, size_t length, const LineSink& sink);

  size_t PendingUnits() const { return m_pending.size(); }

 private:
  void TakeText(const std::wstring& text, const LineSink& sink, Result& result);

  CInflateContext m_inflate;
  std::string m_carry;     // bytes of a unit or pair not complete yet
  std::wstring m_pending;  // the start of a line whose end has not arrived
};

// The compressed form of a text for the peer: its UTF-16LE bytes through `deflater`, flushed
// with Z_SYNC_FLUSH so the peer can read it as soon as it arrives. Throws CZLIBException.
std::string DeflateLinkText(CDeflateContext& deflater, const std::wstring& text);

// Sends a text on the link: deflated on the sender's stream and posted as one send of the
// socket, whose completion at the owner frees the buffer. A text that cannot be packed or posted
// is lost with a catch line under the owner's site and tag; the link goes on. `posting`, when
// given, learns the buffer and its size just before the send is posted (the completion names
// the same buffer), and `lost` that buffer again when the post failed.
using LinkSendHook = std::function<void(const char* buffer, size_t bytes)>;
void SendLinkText(COverlappedSocket& socket, CDeflateContext& deflater, const std::wstring& text, CService* owner,
                  const wchar_t* site, const wchar_t* tag, const LinkSendHook& posting = {},
                  const LinkSendHook& lost = {});
