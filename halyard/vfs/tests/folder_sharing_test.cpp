// Sessions of one account start from copies of one cached tree and use them on their own
// threads at once: what the copies have in common must only ever be read.
#include <atomic>
#include <thread>
#include <vector>

#include "halyard/vfs/tests/vfs_fixture.h"

namespace halyard {
namespace {

using vfs_testing::Folder;
using vfs_testing::TempTree;

class FolderSharing : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    for (const char* d : {"root/docs", "root/up/x", "pub/sub", "m1/only1", "outside"}) Dir(d);
    File("root/docs/a.txt");
    File("pub/sub/b.txt");
    ASSERT_EQ(::symlink(N("outside").c_str(), N("root/away").c_str()), 0);
    ASSERT_EQ(::symlink(N("root/docs").c_str(), N("root/near").c_str()), 0);
    m_tree = std::make_unique<CFolderData>(P("root"), L"/", 0, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1);
    m_tree->AddSpecialFolder(
        Folder(P("root/up"), L"", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1, FOLDER_TYPE_SPECIAL));
    m_tree->AddVirtualFolder(Folder(P("pub"), L"pub", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST));
    m_tree->AddMergeFolder(P("m1"), true);
    // Not there when the tree is sealed; made while sessions run.
    m_tree->AddMergeFolder(P("later"), true);
    m_tree->SealMappedFolders();
  }
  std::unique_ptr<CFolderData> m_tree;
};

TEST_F(FolderSharing, CopiesAreUsedConcurrently) {
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // A session's copy of the account's tree, as each login makes one.
        CFolderData copy(*m_tree);
        if (t == 0 && i == kRounds / 2) Dir("later/now");
        if (!copy.IsInsideMappedFolders(P("root/docs/a.txt"))) ++wrong;
        if (!copy.IsInsideMappedFolders(P("pub/sub/b.txt"))) ++wrong;
        if (copy.IsInsideMappedFolders(P("outside"))) ++wrong;
        if (copy.IsInsideMappedFolders(P("root/away"))) ++wrong;
        if (!copy.IsInsideMappedFolders(P("root/near"))) ++wrong;
        auto docs = copy.FindFolder(L"/docs");
        if (!docs || docs->GetName() != P("root/docs")) ++wrong;
        auto pub = copy.FindFolder(L"/pub/sub");
        if (!pub || pub->GetName() != P("pub/sub")) ++wrong;
        if (copy.FindFolder(L"/away")) ++wrong;
        copy.IsInsideMappedFolders(P("later/now"));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace halyard
