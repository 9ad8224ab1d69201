#pragma once
// Notification of changes to the machine's IPv4 addresses (the stand-in for the IP helper's
// address-change notification): a route netlink socket subscribed to the IPv4 address group,
// read on a thread of its own, which calls back once for each batch of messages that adds or
// removes an IPv4 address.
#include <cstddef>
#include <functional>

#include "platform/threading/descriptor_thread.h"

namespace platform::netwatch {

class AddressWatch {
 public:
  using Callback = std::function<void()>;

  AddressWatch() = default;
  ~AddressWatch() { Stop(); }
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // Subscribes to the kernel's address changes; false when the socket cannot be opened or a
  // watch runs already.
  bool Start(Callback callback);
  // Reads netlink messages from a descriptor the caller opened (taken over and closed at Stop).
  bool StartOn(int fd, Callback callback);
  // Ends the thread, waiting for a callback that is running (not when called from it).
  void Stop();
  bool IsRunning() const { return m_reader.IsRunning(); }

 private:
  bool OnReady(short revents);
  Callback m_callback;
  platform::threading::DescriptorThread m_reader;
};

// True when the datagram holds at least one well-formed message that adds or removes an IPv4
// address. Malformed or truncated input answers false.
bool IsIPv4AddressChange(const void* data, size_t length);

}  // namespace platform::netwatch
