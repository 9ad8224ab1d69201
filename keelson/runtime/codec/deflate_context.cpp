#include "keelson/runtime/codec/deflate_context.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "keelson/runtime/core/se_exception.h"
#include "platform/text/text.h"

namespace {

constexpr int32_t kMinimumGrowth = 65535;

// Makes room for at least `wanted` more bytes (and never leaves none): by `wanted`, but by no
// less than 64 KiB.
void EnsureRoom(CByteBuffer& out, uint32_t wanted) {
  const int64_t free = static_cast<int64_t>(out.getMaxLength()) - out.getLength();
  if (free >= wanted && free > 0) return;
  int64_t grow = wanted > static_cast<uint32_t>(kMinimumGrowth) ? wanted : kMinimumGrowth;
  const int64_t size = out.getMaxLength() + grow;
  if (size > INT32_MAX) throw CZLIBException(Z_MEM_ERROR);
  out.Resize(static_cast<int32_t>(size), false);
  if (out.getMaxLength() < size) throw CZLIBException(Z_MEM_ERROR);
}

// Runs one call's loop: `step` calls zlib on the stream whose input is set; output goes to the
// end of `out` until zlib has nothing more to give.
template <typename Step>
void Pump(z_stream& zs, CByteBuffer& out, uint32_t length, Step step) {
  for (bool first = true;; first = false) {
    EnsureRoom(out, length);
    const int32_t used = out.getLength();
    const auto room = static_cast<uInt>(out.getMaxLength() - used);
    zs.next_out = out.getBytes() + used;
    zs.avail_out = room;
    const int rc = step();
    // A further pass after output that exactly filled the room may find nothing left to do:
    // that is the end of this chunk, not an error.
    if (rc == Z_BUF_ERROR && !first) return;
    if (rc != Z_OK && rc != Z_STREAM_END) throw CZLIBException(rc);
    out.setLength(used + static_cast<int32_t>(room - zs.avail_out));
    if (rc != Z_OK || zs.avail_out != 0) return;
  }
}

}  // namespace

CDeflateContext::CDeflateContext(int level) : m_level(level) {}

CDeflateContext::~CDeflateContext() {
  if (m_initialized) deflateEnd(&m_stream);
}

int CDeflateContext::Deflate(CByteBuffer& out, const void* input, uint32_t length, int flush) {
  if (!m_initialized) {
    m_stream = z_stream{};
    const int rc = deflateInit(&m_stream, m_level);
    if (rc != Z_OK) throw CZLIBException(rc);
    m_initialized = 1;
  }
  m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  m_stream.avail_in = length;
  Pump(m_stream, out, length, [&] { return deflate(&m_stream, flush); });
  return 0;
}

CInflateContext::~CInflateContext() {
  if (m_initialized) inflateEnd(&m_stream);
}

void CInflateContext::Initialize() {
  if (m_initialized) return;
  m_stream = z_stream{};
  // 47: a 32 KiB window, zlib or gzip header recognised automatically.
  const int rc = inflateInit2(&m_stream, 47);
  if (rc != Z_OK) throw CZLIBException(rc);
  m_initialized = 1;
}

int CInflateContext::Inflate(CByteBuffer& out, const void* input, uint32_t length) {
  Initialize();
  if (m_ended) return 0;  // nothing follows the end of the peer's stream
  if (length > 0) m_input = true;
  m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  m_stream.avail_in = length;
  Pump(m_stream, out, length, [&] {
    const int rc = inflate(&m_stream, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END) m_ended = true;
    return rc;
  });
  return 0;
}

bool CInflateContext::Inflate(const void* input, uint32_t length, char* piece, uint32_t capacity, const Sink& sink) {
  Initialize();
  if (m_ended || length == 0) return true;
  m_input = true;
  m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  m_stream.avail_in = length;
  for (;;) {
    m_stream.next_out = reinterpret_cast<Bytef*>(piece);
    m_stream.avail_out = capacity;
    const int rc = inflate(&m_stream, Z_SYNC_FLUSH);
    // Z_BUF_ERROR: nothing more could be done with what is left, which is no failure here.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw CZLIBException(rc);
    if (rc == Z_STREAM_END) m_ended = true;
    const uint32_t made = capacity - m_stream.avail_out;
    if (made > 0 && !sink(piece, made)) return false;
    // Room left in the piece means that the input is used up and nothing is held back.
    if (m_ended || rc == Z_BUF_ERROR || m_stream.avail_out != 0) return true;
  }
}

bool CDeflateContext::GuessCompressionRatio(const std::wstring& path, float& ratio) {
  ratio = 0;
  try {
    CSeTranslatorInstaller translator;
    int fd = open(platform::text::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
      close(fd);
      return false;
    }
    const size_t sample = st.st_size < 131072 ? static_cast<size_t>(st.st_size) : 131072u;
    std::vector<unsigned char> bytes(sample);
    size_t got = 0;
    while (got < sample) {
      ssize_t n = read(fd, bytes.data() + got, sample - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    if (got == 0) return false;
    try {
      CDeflateContext deflater(-1);
      const auto read = static_cast<int32_t>(got);
      CByteBuffer packed(read + read / 2, 4096);
      deflater.Deflate(packed, bytes.data(), static_cast<uint32_t>(got), Z_SYNC_FLUSH);
      ratio = static_cast<float>(packed.getLength()) / static_cast<float>(sample);
      return true;
    } catch (const CException&) {
      return false;
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CDeflateContext::GuessCompressionRatio", L"8485DBAC-4A07");
    return false;
  }
}
