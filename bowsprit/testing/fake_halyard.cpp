// A stand-in for the FTP service's side of the statistics map and the command mailbox, for the
// tests of the automation server: it creates the named objects and serves the mailbox as its
// standard input tells it.
//
//   fake-halyard FOLDER
// Each request the mailbox thread takes is saved whole as FOLDER/request-N.bin (N from 1), and
// each reply it gives is noted as the empty file FOLDER/replied-N. Commands, one a line, each
// answered with "ok" on standard output once done:
//   stats                 creates the statistics map (zero-filled)
//   unstats               removes it
//   int OFFSET VALUE      writes a 32-bit integer into the map
//   double OFFSET VALUE   writes a double
//   bytes OFFSET HEX      writes bytes
//   mailbox [nomutex]     creates the mailbox block, its events and (unless told) its mutex, and
//                         starts the mailbox thread
//   next answer V MS      the next request gets the answer V (a VARIANT_BOOL) after MS ms, the
//                         mutex held meanwhile
//   next mute             the next request gets no answer
//   abandon               a thread takes the mailbox mutex and ends holding it
//   quit                  ends
// A request that finds no "next" gets the answer -1 at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "keelson/runtime/core/platform_setup.h"
#include "keelson/runtime/shared/command_mailbox.h"
#include "keelson/runtime/shared/server_data_map.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/shared_memory.h"

namespace ipc = platform::ipc;
namespace mailbox = keelson::mailbox;

namespace {

constexpr std::size_t kSize = mailbox::kBlockSize;
static_assert(keelson::serverdata::kSize == kSize);

struct Behaviour {
  bool answer = true;
  int16_t value = -1;
  int delayMs = 0;
};

std::string g_folder;
ipc::SharedMemory g_stats, g_block;
ipc::NamedMutex g_mutex;
ipc::NamedEvent g_request, g_reply;
std::mutex g_queueLock;
std::deque<Behaviour> g_queue;
std::atomic<bool> g_exit{false};

void Touch(const std::string& path, const uint8_t* data, std::size_t size) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::filesystem::rename(tmp, path);
}

Behaviour Next() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  if (g_queue.empty()) return {};
  Behaviour b = g_queue.front();
  g_queue.pop_front();
  return b;
}

void Serve() {
  int served = 0;
  while (!g_exit) {
    if (!g_request.Wait(50)) continue;
    const Behaviour b = Next();
    const ipc::WaitResult locked = g_mutex.IsOpen() ? g_mutex.Lock(60000) : ipc::WaitResult::Failed;
    const bool held = locked == ipc::WaitResult::Acquired || locked == ipc::WaitResult::Recovered;
    ++served;
    const uint32_t sequence = mailbox::RequestSequence(g_block.Data());
    Touch(g_folder + "/request-" + std::to_string(served) + ".bin", g_block.Data(), kSize);
    if (b.answer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
      uint8_t* reply = g_block.Data() + mailbox::kSlotOffsets[mailbox::kReplySlot];
      const uint16_t type = mailbox::kFlag;
      std::memset(reply, 0, mailbox::kVariantSize);
      std::memcpy(reply, &type, sizeof type);
      std::memcpy(reply + mailbox::kValueOffset, &b.value, sizeof b.value);
      // The answer belongs to the request the block held when it was taken.
      mailbox::MarkAnswered(g_block.Data(), sequence);
      g_reply.Set();
      Touch(g_folder + "/replied-" + std::to_string(served), nullptr, 0);
    }
    if (held) g_mutex.Unlock();
  }
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ConfigurePlatform();
  if (argc != 2) {
    std::cerr << "usage: fake-halyard FOLDER\n";
    return 2;
  }
  g_folder = argv[1];
  std::thread server;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "stats") {
      if (!g_stats.Create(keelson::serverdata::kName, kSize)) return 1;
    } else if (verb == "unstats") {
      g_stats.Close();
    } else if (verb == "int") {
      std::size_t offset = 0;
      int32_t v = 0;
      words >> offset >> v;
      std::memcpy(g_stats.Data() + offset, &v, sizeof v);
    } else if (verb == "double") {
      std::size_t offset = 0;
      double v = 0;
      words >> offset >> v;
      std::memcpy(g_stats.Data() + offset, &v, sizeof v);
    } else if (verb == "bytes") {
      std::size_t offset = 0;
      std::string hex;
      words >> offset >> hex;
      const std::string bytes = Unhex(hex);
      std::memcpy(g_stats.Data() + offset, bytes.data(), bytes.size());
    } else if (verb == "mailbox") {
      std::string option;
      words >> option;
      if (!g_block.Create(mailbox::kMapName, kSize)) return 1;
      if (option != "nomutex" && !g_mutex.Create(mailbox::kMutexName)) return 1;
      if (!g_request.Create(mailbox::kRequestEventName) || !g_reply.Create(mailbox::kReplyEventName)) return 1;
      server = std::thread(Serve);
    } else if (verb == "next") {
      std::string kind;
      Behaviour b;
      words >> kind;
      if (kind == "mute") {
        b.answer = false;
      } else {
        int value = -1;
        words >> value >> b.delayMs;
        b.value = static_cast<int16_t>(value);
      }
      std::lock_guard<std::mutex> lock(g_queueLock);
      g_queue.push_back(b);
    } else if (verb == "abandon") {
      // The robust mutex records its holder's end, as a killed service would leave it.
      std::thread([] { g_mutex.Lock(60000); }).join();
    } else if (verb == "quit") {
      break;
    }
    std::cout << "ok" << std::endl;
  }
  g_exit = true;
  if (server.joinable()) server.join();
  return 0;
}
