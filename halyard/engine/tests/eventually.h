#pragma once
// Bounded waiting for a condition that other threads make true.
#include <chrono>
#include <thread>

namespace halyard::test_support {

// Polls `f` every 5 ms until it answers true or `limit` has passed; answers its last result.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace halyard::test_support
