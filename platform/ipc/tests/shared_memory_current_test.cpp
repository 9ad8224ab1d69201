// A reader tells whether the name it opened still names the object it maps.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform/ipc/shared_memory.h"

namespace platform::ipc {
namespace {

TEST(SharedMemoryCurrent, AReaderSeesItsNameRemovedOrGivenToANewObject) {
  setenv("ORVIK_IPC_NAMESPACE", ("orvik-ipc-current-" + std::to_string(getpid())).c_str(), 1);
  const std::wstring name = L"TEST-CURRENT";
  SharedMemory reader;
  EXPECT_FALSE(reader.IsCurrent());  // nothing mapped
  {
    SharedMemory first;
    ASSERT_TRUE(first.Create(name, 4096));
    ASSERT_TRUE(reader.Open(name, 4096));
    EXPECT_TRUE(reader.IsCurrent());
  }
  EXPECT_FALSE(reader.IsCurrent());  // the creator removed the name

  SharedMemory second;
  ASSERT_TRUE(second.Create(name, 4096));
  EXPECT_FALSE(reader.IsCurrent());  // the name is another object's now
  ASSERT_TRUE(reader.Open(name, 4096));
  EXPECT_TRUE(reader.IsCurrent());
  second.Data()[7] = 42;
  EXPECT_EQ(reader.Data()[7], 42);
}

}  // namespace
}  // namespace platform::ipc
