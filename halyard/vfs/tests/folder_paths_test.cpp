#include <gtest/gtest.h>

#include <filesystem>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/tests/vfs_fixture.h"

namespace halyard {
namespace {

using vfs_testing::Folder;
using vfs_testing::TempTree;

struct TextCase {
  const wchar_t* in;
  const wchar_t* out;
};

TEST(NormalizeVirtualPath, Cases) {
  const TextCase cases[] = {
      {L"", L""},
      {L"/", L"/"},
      {L"a/b/", L"a/b"},
      {L"//a///b", L"/a/b"},
      {L"/a/../../b", L"/"},  // the walk ends above the top; b is dropped
      {L"/../etc/passwd", L"/"},
      {L"\\a\\b", L"a/b"},  // a backslash first gives a relative path
      {L"/a/./b", L"/a/b"},
      {L"./a", L"a"},
      {L"/a/b/..", L"/a"},
      {L"/a<b>:c", L"/a<b>:c"},  // ordinary characters in a Linux name
      {L"/a|\"b", L"/a|\"b"},
      {L"/x&lt;y&gt;z", L"/xyz"},
      {L"/&l\x01t;x", L"/x"},  // controls go first, then the entities they leave
      {L"\x01\x02\x1f", L""},
      {L"/\x05"
       L"a\tb",
       L"/ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeVirtualPath(c.in), c.out) << platform::text::ToUtf8(c.in);
}

TEST(SanitizeFileName, Cases) {
  const TextCase cases[] = {
      {L"", L""},
      // Device names of other systems are ordinary names here.
      {L"con", L"con"},
      {L"Con.txt", L"Con.txt"},
      {L"com1.log", L"com1.log"},
      {L"LPT9", L"LPT9"},
      {L"clock$", L"clock$"},
      {L"nul.tar.gz", L"nul.tar.gz"},
      {L"AUX", L"AUX"},
      {L"prn", L"prn"},
      {L"a/b", L"ab"},
      {L"a\\b", L"ab"},
      {L"a:b|c\"d<e>", L"a:b|c\"d<e>"},
      {L"x&gt;y&lt;", L"xy"},
      {L"a\x01"
       L"b\x1f",
       L"ab"},
      {L".", L""},
      {L"..", L""},
      {L"/../", L""},
      {L".profile", L".profile"},
      {L"report.txt", L"report.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.out) << platform::text::ToUtf8(c.in);
}

TEST(CombinePath, Cases) {
  struct Case {
    const wchar_t* base;
    const wchar_t* rel;
    const wchar_t* out;
  } cases[] = {
      {L"//srv/share", L"/dir", L"//srv/share/dir"},
      {L"/ftp", L"sub", L"/ftp/sub"},
      {L"/ftp/", L"/x", L"/ftp//x"},  // pairs collapse once: three slashes become two
      {L"", L"/x", L"/x"},            // never a double-slash path from a relative part
      {L"", L"x", L"/x"},
      {L"/ftp", L"", L"/ftp/"},
      {L"/", L"a/b", L"/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CFolderData::CombinePath(c.base, c.rel), c.out);
}

TEST(FolderRecord, DefaultsAndCopies) {
  CSpecialFolder d;
  EXPECT_EQ(d.m_strName, L"C:\\Temp");
  EXPECT_EQ(d.m_strAlias, L"/");
  EXPECT_EQ(d.m_dwFilePermissions, 0u);
  EXPECT_EQ(d.m_dwFolderPermissions, 0u);
  EXPECT_EQ(d.m_nPassDown, 1);
  EXPECT_EQ(d.m_nType, 0);
  EXPECT_TRUE(d.m_bListSubdirectories);
  ASSERT_EQ(d.m_ID.Type(), platform::com::VT_I4);
  EXPECT_GE(d.m_ID.ToInt32(), 0);
  EXPECT_LT(d.m_ID.ToInt32(), 100000);

  CFolderData root(L"/srv", L"/", 0, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1);
  root.SetOwnerCreated(true);
  ASSERT_TRUE(root.AddVirtualFolder(Folder(L"/data/pub", L"pub", 1, 1)));
  CFolderData copy(root);
  EXPECT_EQ(copy.VirtualFolders().size(), 1u);
  EXPECT_TRUE(copy.IsOwnerCreated());  // the copy is built by assignment, which copies the flag
  CFolderData fresh(L"/x", L"/", 0, 0, 0, 1);
  EXPECT_FALSE(fresh.IsOwnerCreated());
  EXPECT_TRUE(copy.GetListingFile().empty());
  // A deep copy: changing the copy's subtree leaves the original alone.
  ASSERT_TRUE(copy.AddVirtualFolder(Folder(L"/data/x", L"x", 1, 1)));
  EXPECT_EQ(root.VirtualFolders().size(), 1u);
  auto* self = &root;
  root = *self;
  EXPECT_EQ(root.VirtualFolders().size(), 1u);
}

TEST(FolderMaps, VirtualFolderKeys) {
  CFolderData root(L"/srv", L"/", 0, 1, 1, 1);
  EXPECT_TRUE(root.AddVirtualFolder(Folder(L"/a", L"pub", 1, 1)));
  EXPECT_TRUE(root.AddVirtualFolder(Folder(L"/b", L"pub", 1, 1)));  // replaces the first
  ASSERT_EQ(root.VirtualFolders().size(), 1u);
  EXPECT_EQ(root.VirtualFolders().at(L"/pub")->GetName(), L"/b");
  EXPECT_EQ(root.VirtualFolders().at(L"/pub")->GetAlias(), L"/pub");
  EXPECT_FALSE(root.AddVirtualFolder(Folder(L"/c", L"/pub", 1, 1)));  // present: refused
  EXPECT_EQ(root.VirtualFolders().at(L"/pub")->GetName(), L"/b");

  EXPECT_TRUE(root.AddVirtualFolder(Folder(L"/P", L"Pub", 1, 1)));
  EXPECT_EQ(root.VirtualFolders().size(), 2u);  // /Pub and /pub both stay
  EXPECT_TRUE(root.AddVirtualFolder(Folder(L"/ab", L"/a//b", 1, 1)));
  EXPECT_TRUE(root.VirtualFolders().count(L"/a/b"));
  EXPECT_TRUE(root.AddVirtualFolder(Folder(L"/e", L"", 1, 1)));
  EXPECT_TRUE(root.VirtualFolders().count(L""));
}

TEST(FolderMaps, SpecialFolderKeysCompareWholeComponents) {
  CFolderData root(L"/ftp/users", L"/", 0, 1, 1, 1);
  EXPECT_TRUE(root.AddSpecialFolder(Folder(L"/ftp/users/pub/incoming", L"", 1, 1)));
  EXPECT_TRUE(root.SpecialFolders().count(L"/pub/incoming"));
  EXPECT_FALSE(root.AddSpecialFolder(Folder(L"/ftp/users2/x", L"", 1, 1)));  // not below /ftp/users
  EXPECT_FALSE(root.AddSpecialFolder(Folder(L"/ftp/Users/y", L"", 1, 1)));   // another directory on Linux
  EXPECT_FALSE(root.AddSpecialFolder(Folder(L"/elsewhere", L"", 1, 1)));
  EXPECT_TRUE(root.AddSpecialFolder(Folder(L"/ftp/users", L"", 1, 1)));
  EXPECT_TRUE(root.SpecialFolders().count(L"/"));
  EXPECT_TRUE(root.AddSpecialFolder(Folder(L"/ftp/users/tail/", L"", 1, 1)));
  EXPECT_TRUE(root.SpecialFolders().count(L"/tail"));
}

TEST(FolderMaps, MergeFoldersAreDistinctByExactPath) {
  CFolderData root(L"/srv", L"/", 0, 1, 1, 1);
  EXPECT_TRUE(root.AddMergeFolder(L"/m/a", false));
  EXPECT_FALSE(root.AddMergeFolder(L"/m/a", true));
  EXPECT_TRUE(root.AddMergeFolder(L"/m/A", true));  // a different directory on Linux
  const CFolderData& m = *root.MergeFolders().at(L"/m/a");
  EXPECT_FALSE(m.m_bListSubdirectories);
  EXPECT_EQ(m.GetFilePermissions(), FILE_PERMISSION_READ);
  EXPECT_EQ(m.GetFolderPermissions(), FOLDER_PERMISSION_LIST);
  EXPECT_EQ(m.GetType(), FOLDER_TYPE_SPECIAL);
}

TEST(FolderMaps, InsertVirtualFolderWalksToTheParent) {
  CFolderData root(L"/srv", L"/", 0, 1, 1, 1);
  ASSERT_TRUE(root.AddVirtualFolder(Folder(L"/d/pub", L"pub", 1, 1)));
  EXPECT_TRUE(root.InsertVirtualFolder(Folder(L"/d/in", L"pub/incoming", 3, 1), 0));
  EXPECT_TRUE(root.InsertVirtualFolder(Folder(L"/d/new", L"pub/incoming/new", 7, 1), 0));
  const CFolderData& in = *root.VirtualFolders().at(L"/pub")->VirtualFolders().at(L"/incoming");
  EXPECT_EQ(in.GetName(), L"/d/in");
  EXPECT_EQ(in.VirtualFolders().at(L"/new")->GetFilePermissions(), 7u);
  EXPECT_TRUE(root.InsertVirtualFolder(Folder(L"/d/x", L"/PUB/x", 1, 1), 0));  // leading "/" and case
  EXPECT_FALSE(root.InsertVirtualFolder(Folder(L"/d/y", L"nothere/y", 1, 1), 0));
  // A single element has no parent to walk to; the walk never runs past the alias.
  EXPECT_FALSE(root.InsertVirtualFolder(Folder(L"/d/z", L"pub", 1, 1), 0));
  EXPECT_FALSE(root.InsertVirtualFolder(Folder(L"/d/z", L"pub/incoming", 1, 1), 1));
}

// A tree on disk: root with special folders, a virtual folder, two merge folders.
class FolderTree : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    for (const char* d : {"root/docs", "root/up/x", "root/up/private/deep", "pub/sub", "m1", "m2/only2", "outside"})
      Dir(d);
    m_tree = std::make_unique<CFolderData>(P("root"), L"/", 0, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1);
    m_tree->AddSpecialFolder(Folder(P("root/up"), L"", FILE_PERMISSION_READ | FILE_PERMISSION_WRITE,
                                    FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE | FOLDER_PERMISSION_REMOVE, 1,
                                    FOLDER_TYPE_SPECIAL));
    m_tree->AddSpecialFolder(Folder(P("root/up/private"), L"", 0, FOLDER_PERMISSION_DENY, 0, FOLDER_TYPE_SPECIAL));
    m_tree->AddVirtualFolder(Folder(P("pub"), L"pub", FILE_PERMISSION_READ | FILE_PERMISSION_DELETE,
                                    FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_REMOVE));
    m_tree->AddMergeFolder(P("m1"), true);
    m_tree->AddMergeFolder(P("m2"), true);
    m_tree->SealMappedFolders();
  }
  std::unique_ptr<CFolderData> m_tree;
};

TEST_F(FolderTree, FindFolderResults) {
  const uint32_t upFile = FILE_PERMISSION_READ | FILE_PERMISSION_WRITE;
  const uint32_t upFolder = FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE | FOLDER_PERMISSION_REMOVE;
  struct Case {
    const wchar_t* path;
    std::string name;  // "" for no result
    const wchar_t* alias;
    uint32_t file, folder;
  } cases[] = {
      {L"/", "root", L"/", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST},
      {L"/../..", "root", L"/", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST},  // above the top stays at the top
      {L"/docs", "root/docs", L"/docs", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST},
      {L"/up", "root/up", L"/up", upFile, upFolder},        // the special folder itself
      {L"/up/x", "root/up/x", L"/up/x", upFile, upFolder},  // below it: its words pass down
      {L"/UP", "root/up", L"/up", upFile, upFolder},        // the tree's own keys ignore case...
      {L"/UP/x", "", L"", 0, 0},                            // ...names on disk do not
      // The longest special prefix does not pass down: the folder's own words, not /up's.
      {L"/up/private/deep", "root/up/private/deep", L"/up/private/deep", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST},
      {L"/pub", "pub", L"/pub", FILE_PERMISSION_READ | FILE_PERMISSION_DELETE,
       FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_REMOVE},
      {L"/PUB/sub", "pub/sub", L"/PUB/sub", FILE_PERMISSION_READ | FILE_PERMISSION_DELETE,
       FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_REMOVE},
      {L"/only2", "m2/only2", L"/only2", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST},
      {L"/missing", "", L"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.path));
    auto r = m_tree->FindFolder(c.path);
    if (c.name.empty()) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetName(), P(c.name));
    EXPECT_EQ(r->GetAlias(), c.alias);
    EXPECT_EQ(r->GetFilePermissions(), c.file);
    EXPECT_EQ(r->GetFolderPermissions(), c.folder);
  }
  // A name only in the second merge folder: found there, and that directory is its merge folder.
  auto only2 = m_tree->FindFolder(L"/only2");
  ASSERT_NE(only2, nullptr);
  ASSERT_EQ(only2->MergeFolders().size(), 1u);
  EXPECT_EQ(only2->MergeFolders().begin()->first, P("m2/only2"));
}

TEST_F(FolderTree, PermissionWalks) {
  struct Case {
    bool fileWord;
    uint32_t mask;
    const wchar_t* path;
    bool granted;
  } cases[] = {
      {true, FILE_PERMISSION_READ, L"/docs/a.txt", true},
      {true, FILE_PERMISSION_WRITE, L"/docs/a.txt", false},
      {true, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE, L"/docs/a.txt", true},  // either bit
      {true, FILE_PERMISSION_WRITE, L"/up/a.txt", true},
      // /up/private does not pass down, so below it the shorter /up decides.
      {true, FILE_PERMISSION_WRITE, L"/up/private/a.txt", true},
      {true, FILE_PERMISSION_READ, L"/up/private", false},  // the special folder itself decides
      {true, FILE_PERMISSION_DELETE, L"/pub/f", true},
      {true, FILE_PERMISSION_DELETE, L"/docs/f", false},
      {false, FOLDER_PERMISSION_REMOVE, L"/", false},
      {false, FOLDER_PERMISSION_REMOVE, L"", false},
      {false, FOLDER_PERMISSION_REMOVE, L"/up", false},  // a special folder cannot be removed
      {false, FOLDER_PERMISSION_REMOVE, L"/up/x", true},
      {false, FOLDER_PERMISSION_REMOVE, L"/pub", false},  // nor a virtual folder
      {false, FOLDER_PERMISSION_REMOVE, L"/pub/sub", true},
      {false, FOLDER_PERMISSION_REMOVE, L"/docs", false},
      {false, FOLDER_PERMISSION_DENY, L"/up/private", true},
      {false, FOLDER_PERMISSION_LIST, L"/up/private", false},
      {false, FOLDER_PERMISSION_LIST, L"/Up/Private/../x", true},
      {false, FOLDER_PERMISSION_CREATE, L"/up/x", true},
      {false, FOLDER_PERMISSION_CREATE, L"/docs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.path));
    const bool got =
        c.fileWord ? m_tree->HasFilePermission(c.mask, c.path) : m_tree->HasFolderPermission(c.mask, c.path);
    EXPECT_EQ(got, c.granted) << "mask " << c.mask;
  }
}

// A NUL inside a client's path must not make it name a different folder than the tree checks:
// the file system stops at the NUL, so it is dropped with the other control characters.
TEST_F(FolderTree, NulInAPathIsDroppedBeforeTheTreeIsAsked) {
  using namespace std::string_literals;
  EXPECT_EQ(NormalizeVirtualPath(L"/up/pri\0vate\0"s), L"/up/private");
  EXPECT_EQ(SanitizeFileName(L"a\0b"s), L"ab");
  EXPECT_EQ(SanitizeFileName(L"\0"s), L"");
  EXPECT_TRUE(m_tree->HasFolderPermission(FOLDER_PERMISSION_DENY, L"/up/private\0"s));
  EXPECT_FALSE(m_tree->HasFolderPermission(FOLDER_PERMISSION_REMOVE, L"/up\0"s));
  auto r = m_tree->FindFolder(L"/up/private\0"s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetName(), P("root/up/private"));
  EXPECT_EQ(r->GetFolderPermissions(), FOLDER_PERMISSION_DENY);
}

TEST_F(FolderTree, SubfolderPermissionByPhysicalPath) {
  bool granted = false;
  EXPECT_TRUE(m_tree->GetSubfolderPermission(FOLDER_PERMISSION_CREATE, P("root/up"), granted));
  EXPECT_TRUE(granted);
  EXPECT_TRUE(m_tree->GetSubfolderPermission(FOLDER_PERMISSION_LIST, P("root/up/private/"), granted));
  EXPECT_FALSE(granted);
  granted = true;
  EXPECT_FALSE(m_tree->GetSubfolderPermission(FOLDER_PERMISSION_LIST, P("root/docs"), granted));
  EXPECT_TRUE(granted);  // untouched when none is found
}

TEST_F(FolderTree, ParentIsResolvedThroughTheTree) {
  auto sub = m_tree->FindFolder(L"/pub/sub");
  ASSERT_NE(sub, nullptr);
  auto parent = sub->GetParentFolder(*m_tree);
  ASSERT_NE(parent, nullptr);
  // The virtual folder with its own words, not a fixed READ/LIST record of the physical parent.
  EXPECT_EQ(parent->GetName(), P("pub"));
  EXPECT_EQ(parent->GetAlias(), L"/pub");
  EXPECT_EQ(parent->GetFolderPermissions(), FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_REMOVE);

  auto pub = m_tree->FindFolder(L"/pub");
  auto top = pub->GetParentFolder(*m_tree);
  ASSERT_NE(top, nullptr);
  // The parent of a virtual folder is the root, never the physical directory above its own.
  EXPECT_EQ(top->GetName(), P("root"));
  EXPECT_EQ(top->GetAlias(), L"/");

  auto root = m_tree->FindFolder(L"/");
  EXPECT_EQ(root->GetParentFolder(*m_tree), nullptr);
  CFolderData noSlash(P("root/docs"), L"docs", 0, 1, 1, 1);
  EXPECT_EQ(noSlash.GetParentFolder(*m_tree), nullptr);
}

TEST_F(FolderTree, SymbolicLinksStayInsideTheMappedFolders) {
  std::filesystem::create_directory_symlink(N("outside"), N("root/out"));
  std::filesystem::create_directory_symlink(N("pub/sub"), N("root/in"));
  std::filesystem::create_directory_symlink(N("root/docs"), N("root/near"));
  EXPECT_EQ(m_tree->FindFolder(L"/out"), nullptr);
  // Another folder of the tree has rights of its own: a link in the root does not reach it.
  EXPECT_EQ(m_tree->FindFolder(L"/in"), nullptr);
  auto in = m_tree->FindFolder(L"/near");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->GetName(), P("root/near"));
  EXPECT_TRUE(m_tree->IsInsideMappedFolders(P("root/docs/new-file")));
  EXPECT_FALSE(m_tree->IsInsideMappedFolders(P("root/out/x")));
  EXPECT_FALSE(m_tree->IsInsideMappedFolders(P("root/../outside")));
  EXPECT_FALSE(m_tree->IsInsideMappedFolders(P("rootx")));
  // A new file is never made through a dangling link, wherever it points.
  std::filesystem::create_symlink(N("outside/new"), N("root/docs/away"));
  std::filesystem::create_symlink(N("root/docs/new"), N("root/docs/here"));
  EXPECT_FALSE(m_tree->IsInsideMappedFolders(P("root/docs/away")));
  EXPECT_FALSE(m_tree->IsInsideMappedFolders(P("root/docs/here")));
}

TEST_F(TempTree, CheckPathAttributes) {
  File("f.txt");
  EXPECT_FALSE(CheckPathAttributes(P("f.txt"), FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(CheckPathAttributes(P("f.txt"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(CheckPathAttributes(P(), FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(CheckPathAttributes(P("missing"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(CheckPathAttributes(P("missing"), FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(CheckPathAttributes(L"", FILE_ATTRIBUTE_NORMAL));
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

// Whatever a client sends, a normalised path has no "." or ".." element, no empty element and no
// character that the rules remove, and is absolute exactly when it began with "/".
TEST(NormalizeVirtualPath, AnyInputGivesACanonicalPath) {
  const wchar_t alphabet[] = L"/\\..ab<>:|\"&lt;gt\x01\x1f ";
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; ++round) {
    std::wstring in;
    const int len = static_cast<int>(next() >> 16) % 24;
    for (int i = 0; i < len; ++i) in += alphabet[(next() >> 16) % (sizeof alphabet / sizeof(wchar_t) - 1)];
    const std::wstring out = NormalizeVirtualPath(in);
    SCOPED_TRACE(platform::text::ToUtf8(in));
    if (!out.empty()) {
      ASSERT_EQ(out[0] == L'/', in[0] == L'/');
    }
    ASSERT_EQ(out.find(L"//"), std::wstring::npos);
    ASSERT_EQ(out.find_first_of(L"\\\x01\x1f"), std::wstring::npos);
    ASSERT_EQ(out.find(L"&lt;"), std::wstring::npos);
    ASSERT_EQ(out.find(L"&gt;"), std::wstring::npos);
    size_t i = 0;
    while (i < out.size()) {
      size_t j = out.find(L'/', i);
      if (j == std::wstring::npos) j = out.size();
      const std::wstring e = out.substr(i, j - i);
      if (!(i == 0 && e.empty())) {
        ASSERT_NE(e, L".");
        ASSERT_NE(e, L"..");
        if (out != L"/") {
          ASSERT_FALSE(e.empty());
        }
      }
      i = j + 1;
    }
    ASSERT_EQ(NormalizeVirtualPath(out), out);  // stable
  }
}

}  // namespace
}  // namespace halyard
