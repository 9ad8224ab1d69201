/*
 * Tests an observer that owns the messages added to it and posts plain pointers to receivers
 * registered under a handle. Registering replays the kept messages, and a receiver hands one back
 * through RemoveMessage, which frees it. Most checks compare a shared journal of posts, so they
 * cover order and content together.
 */
#include "keelson/admin/observer.h"

#include <gtest/gtest.h>

#include <vector>

#include "keelson/admin/server_message.h"
#include "keelson/admin/transfer_message.h"
#include "keelson/runtime/core/id_manager.h"

namespace {

// The message pointer is noted only for comparison; the journal neither owns nor follows it.
struct Post {
  uintptr_t receiver;
  uint32_t number;
  uint32_t type;
  CMessage* message;
  bool operator==(const Post&) const = default;
};

// A receiver that notes what it is told, in a shared journal.
CObserver::Receiver Noting(std::vector<Post>& journal, uintptr_t handle, bool open = true) {
  // The journal is captured by reference, handle and open by value. A closed receiver answers
  // false and notes nothing.
  return [&journal, handle, open](uint32_t number, uint32_t type, CMessage* message) {
    if (!open) return false;
    journal.push_back({handle, number, type, message});
    return true;
  };
}

std::unique_ptr<CMessage> Make(uint32_t type) {
  if (type == MSGTYPE_TRANSFER) return std::make_unique<CTransferMessage>();
  return std::make_unique<CServerMessage>();
}

TEST(Observer, KeepsMessagesUntilAReceiverRegisters) {
  CObserver observer;
  std::vector<Post> journal;
  auto first = Make(MSGTYPE_SERVER);
  auto second = Make(MSGTYPE_TRANSFER);
  // Taken before the move below, which leaves the unique_ptr empty.
  CMessage* a = first.get();
  CMessage* b = second.get();
  observer.AddMessage(std::move(first));
  observer.AddMessage(std::move(second));
  EXPECT_TRUE(journal.empty());
  observer.Register(7, Noting(journal, 7), 0x8001);
  EXPECT_EQ(journal, (std::vector<Post>{{7, 0x8001, MSGTYPE_SERVER, a}, {7, 0x8001, MSGTYPE_TRANSFER, b}}));
  // Posting does not give up ownership, so both messages are still counted.
  EXPECT_EQ(observer.GetMessageCount(), 2u);
}

TEST(Observer, PostsToEveryReceiverInHandleOrder) {
  CObserver observer;
  std::vector<Post> journal;
  observer.Register({{20, Noting(journal, 20)}, {10, Noting(journal, 10)}, {15, Noting(journal, 15, false)}}, 5);
  auto m = Make(MSGTYPE_SERVER);
  CMessage* p = m.get();
  observer.AddMessage(std::move(m));
  // The closed receiver is skipped and stays registered.
  EXPECT_EQ(journal, (std::vector<Post>{{10, 5, MSGTYPE_SERVER, p}, {20, 5, MSGTYPE_SERVER, p}}));
  journal.clear();
  // This replays the kept message to all three receivers, and the new number 6 also replaces the 5
  // the other two were registered with.
  observer.Register(15, Noting(journal, 15), 6);  // re-registering replaces the receiver
  EXPECT_EQ(journal,
            (std::vector<Post>{{10, 6, MSGTYPE_SERVER, p}, {15, 6, MSGTYPE_SERVER, p}, {20, 6, MSGTYPE_SERVER, p}}));
}

TEST(Observer, RemovingTwiceFreesOnce) {
  CObserver observer;
  auto m = Make(MSGTYPE_SERVER);
  CMessage* p = m.get();
  observer.AddMessage(std::move(m));
  observer.RemoveMessage(p);
  EXPECT_EQ(observer.GetMessageCount(), 0u);
  // The pointer dangles by now, so the observer may only look it up by value. The stranger below
  // lives on the stack and must not be freed either.
  observer.RemoveMessage(p);  // unknown now: ignored
  CServerMessage stranger;
  observer.RemoveMessage(&stranger);
  EXPECT_EQ(observer.GetMessageCount(), 0u);
}

TEST(Observer, ReceiverMayHandTheMessageBackDuringAReplay) {
  CObserver observer;
  observer.AddMessage(Make(MSGTYPE_SERVER));
  observer.AddMessage(Make(MSGTYPE_TRANSFER));
  int posts = 0;
  auto giveBack = [&](uint32_t, uint32_t, CMessage* message) {
    ++posts;
    // Calls back into the observer while Register is still replaying, so the replay has to cope
    // with its list shrinking. Two messages to two receivers would otherwise make 4 posts.
    observer.RemoveMessage(message);
    return true;
  };
  observer.Register({{1, giveBack}, {2, giveBack}}, 1);
  // Each message reaches the first receiver, which frees it; the second is not handed a freed one.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(observer.GetMessageCount(), 0u);
}

TEST(Observer, AbortStopsTheNextReplayOnce) {
  CObserver observer;
  std::vector<Post> journal;
  observer.AddMessage(Make(MSGTYPE_SERVER));
  // No replay is running, so the signal waits and stops the one that Register starts. The receiver
  // is registered all the same, and the message stays for the next replay.
  observer.Abort();
  observer.Register(1, Noting(journal, 1), 2);
  EXPECT_TRUE(journal.empty());
  observer.ReleaseCachedList();  // the signal was consumed
  EXPECT_EQ(journal.size(), 1u);
}

TEST(Observer, ComparesByIdAndGivesItBack) {
  uint32_t first = 0;
  {
    CObserver a;
    CObserver b;
    first = a.GetID();
    EXPECT_NE(a.GetID(), b.GetID());
    EXPECT_TRUE(CIDManager::GetSingleton()->IsInUse(a.GetID()));
    // Ids are unsigned but ordered as signed numbers, so 0x80000000 would sort before 1.
    const bool aLess = static_cast<int32_t>(a.GetID()) < static_cast<int32_t>(b.GetID());
    EXPECT_EQ(a < b, aLess);
    EXPECT_EQ(a > b, !aLess);
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a != b);
  }
  // Both observers are gone here, and the id copied out earlier must be free again.
  EXPECT_FALSE(CIDManager::GetSingleton()->IsInUse(first));
}

}  // namespace
