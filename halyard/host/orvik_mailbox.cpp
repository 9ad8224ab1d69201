// orvik-mailbox: hands the running FTP service one command through its command mailbox, as the
// automation server does; for administrators and tests.
//   orvik-mailbox CODE [ARG1 [ARG2]]   each argument is i:NUMBER, b:true|false, s:TEXT or
//                                      r:TEXT (a close-site reason)
//   orvik-mailbox --hold               takes the mailbox mutex, announces a request (as a writer
//                                      stopped in the middle of one) and keeps the mutex until
//                                      killed
// Prints the reply ("true", "false" or "empty"); the exit status is 0 for true, 1 for false or an
// empty reply, 3 when the mailbox is missing or does not answer, 2 on bad usage. A mutex whose
// last holder died is free again: the request is then sent once more.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "keelson/runtime/core/platform_setup.h"
#include "keelson/runtime/shared/command_mailbox.h"
#include "platform/ipc/named_sync.h"
#include "platform/text/encoding.h"

namespace mailbox = keelson::mailbox;
using mailbox::Argument;

namespace {

bool ParseArgument(const char* text, Argument& out) {
  if (std::strlen(text) < 2 || text[1] != ':') return false;
  const std::string value = text + 2;
  switch (text[0]) {
    case 'i': out = Argument::Integer(static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10))); return true;
    case 'b': out = Argument::Flag(value == "true" || value == "1"); return true;
    case 's': out = Argument::Text(platform::text::FromUtf8(value)); return true;
    case 'r': out = Argument::Text(platform::text::FromUtf8(value), mailbox::kInteger); return true;
    default: return false;
  }
}

int Hold() {
  platform::ipc::NamedMutex mutex;
  platform::ipc::NamedEvent request;
  if (!mutex.Open(mailbox::kMutexName) || !request.Open(mailbox::kRequestEventName)) return 3;
  const platform::ipc::WaitResult r = mutex.Lock(mailbox::kWaitMs);
  if (r != platform::ipc::WaitResult::Acquired && r != platform::ipc::WaitResult::Recovered) return 3;
  // The service now waits for the mutex.
  request.Set();
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  ConfigurePlatform();
  if (argc == 2 && std::strcmp(argv[1], "--hold") == 0) return Hold();
  Argument args[2];
  char* end = nullptr;
  const long code = argc >= 2 ? std::strtol(argv[1], &end, 10) : 0;
  bool ok = argc >= 2 && argc <= 4 && end != argv[1] && *end == '\0';
  for (int i = 2; ok && i < argc; ++i) ok = ParseArgument(argv[i], args[i - 2]);
  if (!ok) {
    std::fprintf(stderr, "usage: orvik-mailbox CODE [i:N|b:true|b:false|s:TEXT|r:TEXT ...] | orvik-mailbox --hold\n");
    return 2;
  }
  mailbox::CMailboxWriter writer;
  auto sent = writer.Send(static_cast<int32_t>(code), args[0], args[1]);
  if (sent.status == mailbox::CMailboxWriter::Status::MutexRecovered)
    sent = writer.Send(static_cast<int32_t>(code), args[0], args[1]);
  switch (sent.status) {
    case mailbox::CMailboxWriter::Status::NoMailbox:
      std::fprintf(stderr, "orvik-mailbox: the service's mailbox does not exist\n");
      return 3;
    case mailbox::CMailboxWriter::Status::MutexNotAcquired:
    case mailbox::CMailboxWriter::Status::MutexRecovered:
    case mailbox::CMailboxWriter::Status::NoReply:
      std::fprintf(stderr, "orvik-mailbox: the service did not answer\n");
      return 3;
    case mailbox::CMailboxWriter::Status::Replied: break;
  }
  const int16_t value = sent.reply.value;
  if (sent.reply.tag != mailbox::kFlag) {
    std::printf("empty\n");
    return 1;
  }
  std::printf(value != 0 ? "true\n" : "false\n");
  return value != 0 ? 0 : 1;
}
