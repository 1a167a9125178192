// Owned handles: each handle is closed exactly once, by whichever owner holds
// it last, and a handle given up is not closed at all.
#include "platform/owned.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_files.h"

namespace {

std::vector<int> closed;

struct CountedTraits {
  using Handle = int;
  static constexpr Handle kNone = -1;
  static void Close(Handle handle) { closed.push_back(handle); }
};
using Counted = platform::Owned<CountedTraits>;

TEST(Owned, ClosesEachHandleOnceByItsLastOwner) {
  closed.clear();
  {
    Counted first(3);
    Counted second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), 3);
    Counted third(5);
    third = std::move(second);  // 5 is closed here, 3 moves on
    EXPECT_EQ(closed, std::vector<int>{5});
    third = std::move(third);
    EXPECT_EQ(third.Get(), 3);
    third.Reset(7);  // 3 is closed, 7 held
    EXPECT_EQ(closed, (std::vector<int>{5, 3}));
    Counted none;
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(closed, (std::vector<int>{5, 3, 7}));
}

TEST(Owned, HandleGivenUpIsLeftOpen) {
  closed.clear();
  int handle = -1;
  {
    Counted owner(4);
    handle = owner.Release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(handle, 4);
  EXPECT_TRUE(closed.empty());
}

// A file still open could not be removed on Windows: the owner's end closes it.
TEST(Owned, FileIsClosedAtTheOwnersEnd) {
  TempFolder folder;
  std::string path = folder.Path("owned.dat");
  {
    platform::OwnedFile file(platform::CreateNewFile(path));
    ASSERT_TRUE(file);
    EXPECT_TRUE(platform::WriteToFile(file.Get(), "x", 1));
  }
  EXPECT_TRUE(platform::RemoveFile(path));
  EXPECT_FALSE(FileExists(path));
}

}  // namespace
