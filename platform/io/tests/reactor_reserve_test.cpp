// A completion routine that waits inside a blocking region keeps neither the other sockets nor
// the work its own thread had taken from being served: spare threads stand in while it waits,
// within their bound, and end once they are idle again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/io/reactor.h"
#include "platform/threading/blocking_region.h"

using namespace platform::io;
using platform::threading::BlockingRegion;

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr uint32_t kBoundMs = 20000;

// A meeting point: routines that wait (inside a region, unless told otherwise) until `expected`
// of them have arrived or the test lets them go.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;
  bool released = false;

  // True when everyone arrived while this one waited.
  bool Arrive(bool marked = true) {
    std::unique_ptr<BlockingRegion> region;
    if (marked) region = std::make_unique<BlockingRegion>();
    std::unique_lock<std::mutex> l(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(l, kBound, [&] { return released || arrived >= expected; }) && arrived >= expected;
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kBound, [&] { return arrived >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
};

// A receive whose routine goes to the meeting (or only records its completion).
struct MeetingOp : Operation {
  Meeting* meeting = nullptr;
  bool marked = true;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool met = false;
  uint32_t error = 0;
  char buffer[16]{};

  explicit MeetingOp(Meeting* at, bool inRegion = true) : meeting(at), marked(inRegion) {
    SetBuffer(buffer, sizeof buffer);
    routine = [](Operation* o, uint32_t err, uint32_t) {
      auto* self = static_cast<MeetingOp*>(o);
      bool met = self->meeting ? self->meeting->Arrive(self->marked) : true;
      std::lock_guard<std::mutex> l(self->m);
      self->done = true;
      self->met = met;
      self->error = err;
      self->cv.notify_all();
    };
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kBound, [&] { return done; });
  }
};

struct Pair {
  Socket near;
  int far = -1;
  explicit Pair(Reactor& r) : near(&r) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(near.Adopt(fds[0]), 0);
    far = fds[1];
  }
  ~Pair() {
    near.Close();
    if (far >= 0) close(far);
  }
  void Poke() const { ASSERT_EQ(write(far, "x", 1), 1); }
};

// Receives on sockets of their own whose routines all wait in a region until released.
struct HeldReceives {
  Meeting meeting;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<MeetingOp>> ops;
  HeldReceives(Reactor& reactor, int count) {
    meeting.expected = 1000;  // only the release ends their wait
    for (int i = 0; i < count; ++i) {
      pairs.push_back(std::make_unique<Pair>(reactor));
      ops.push_back(std::make_unique<MeetingOp>(&meeting));
      EXPECT_EQ(pairs.back()->near.PostReceive(ops.back().get()), 0);
      pairs.back()->Poke();
    }
  }
  void Release() {
    meeting.Release();
    for (auto& op : ops) EXPECT_TRUE(op->WaitDone());
  }
};

}  // namespace

TEST(ReactorReserve, SocketsAreServedWhileEveryThreadWaitsInARegion) {
  Reactor reactor(2, 8, 50);
  HeldReceives held(reactor, 4);
  ASSERT_TRUE(held.meeting.WaitArrived(4));  // more waiting routines than fixed threads

  Pair free(reactor);
  MeetingOp quick(nullptr);
  ASSERT_EQ(free.near.PostReceive(&quick), 0);
  free.Poke();
  EXPECT_TRUE(quick.WaitDone());
  EXPECT_GT(reactor.RunningThreads(), 2);
  EXPECT_EQ(reactor.ThreadCount(), 2);

  held.Release();
  // Idle again, the spares end and the fixed threads stay.
  EXPECT_TRUE(reactor.WaitRunningThreads(2, kBoundMs));
}

// Each case leaves the first routine's thread with other work taken but not begun when the
// routine starts to wait; the second routine must run meanwhile, on another thread.
TEST(ReactorReserve, WorkTheWaitingThreadHadTakenGoesToAnother) {
  enum class Taken { SameWakeUp, PostFromTheRoutine, PostedCompletions };
  for (Taken taken : {Taken::SameWakeUp, Taken::PostFromTheRoutine, Taken::PostedCompletions}) {
    SCOPED_TRACE(static_cast<int>(taken));
    Reactor reactor(1, 4, 50);
    Meeting both;
    both.expected = 2;
    Pair a(reactor), b(reactor);
    MeetingOp first(&both), second(&both);

    if (taken == Taken::SameWakeUp) {
      // The one thread is held (outside any region) while both sockets become ready, so that
      // its next wake-up brings both edges.
      Meeting gate;
      gate.expected = 1000;
      Pair g(reactor);
      MeetingOp gateOp(&gate, false);
      ASSERT_EQ(g.near.PostReceive(&gateOp), 0);
      g.Poke();
      ASSERT_TRUE(gate.WaitArrived(1));
      ASSERT_EQ(a.near.PostReceive(&first), 0);
      ASSERT_EQ(b.near.PostReceive(&second), 0);
      a.Poke();
      b.Poke();
      gate.Release();
      ASSERT_TRUE(gateOp.WaitDone());
    } else if (taken == Taken::PostFromTheRoutine) {
      // The routine of the first receive posts the second (whose data is there, so the post
      // leaves it to this thread for after the routine) and then waits for it in a region.
      struct Poster : MeetingOp {
        Socket* to = nullptr;
        MeetingOp* posted = nullptr;
        Poster() : MeetingOp(nullptr) {
          routine = [](Operation* o, uint32_t, uint32_t) {
            auto* self = static_cast<Poster*>(o);
            bool met = false;
            if (self->to->PostReceive(self->posted) == 0) {
              BlockingRegion wait;
              met = self->posted->WaitDone();
            }
            std::lock_guard<std::mutex> l(self->m);
            self->done = true;
            self->met = met;
            self->cv.notify_all();
          };
        }
      };
      Poster poster;
      MeetingOp posted(nullptr);
      poster.to = &b.near;
      poster.posted = &posted;
      b.Poke();
      ASSERT_EQ(a.near.PostReceive(&poster), 0);
      a.Poke();
      EXPECT_TRUE(poster.WaitDone());
      EXPECT_TRUE(poster.met);
      continue;
    } else {
      // One close from outside hands both receives to one drain of the posted completions.
      ASSERT_EQ(a.near.PostReceive(&first), 0);
      ASSERT_EQ(a.near.PostReceive(&second), 0);
      a.near.Close();
    }
    EXPECT_TRUE(first.WaitDone());
    EXPECT_TRUE(second.WaitDone());
    EXPECT_TRUE(first.met && second.met);
  }
}

TEST(ReactorReserve, SparesStayWithinTheirBound) {
  Reactor reactor(1, 2, 50);
  HeldReceives held(reactor, 5);
  // One fixed thread and two spares: three wait, the other two receives queue behind them.
  ASSERT_TRUE(held.meeting.WaitArrived(3));
  EXPECT_EQ(reactor.RunningThreads(), 3);
  held.Release();
  EXPECT_TRUE(reactor.WaitRunningThreads(1, kBoundMs));
}

TEST(ReactorReserve, ARegionOutsideTheIoThreadsStartsNothing) {
  Reactor reactor(2, 8, 50);
  {
    BlockingRegion outer;
    BlockingRegion inner;
    EXPECT_TRUE(platform::threading::InBlockingRegion());
  }
  EXPECT_FALSE(platform::threading::InBlockingRegion());
  EXPECT_EQ(reactor.RunningThreads(), 2);
}
