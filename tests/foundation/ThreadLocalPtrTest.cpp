#include <gtest/gtest.h>

#include <string>

#include "foundation/ThreadLocalPtr.h"
#include "foundation/Threads.h"
#include "tool/StartupRegistrations.h"

namespace {

struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

// Runs a body on a thread started by the system, so the thread-exit callbacks run after it.
template <class Body>
void OnSystemThread(Body body) {
  struct Job : Callable<void (*)()> {
    explicit Job(Body b) : body(std::move(b)) {}
    void Run() override { body(); }
    Body body;
  } job(std::move(body));
  JoinThread(StartThread(job));
}

TEST(ThreadLocalPtrTest, ValuesAreDisposedOfAtThreadExitByTheirPolicy) {
  ThreadLocalPtr<Counted, DisposeByDeleting> deleting;
  ThreadLocalPtr<std::string, DoNotDispose> borrowing;
  std::string owned = "kept";
  OnSystemThread([&] {
    EXPECT_EQ(deleting.Get(), nullptr);  // a new slot holds nothing on any thread
    deleting.Set(new Counted);
    borrowing.Set(&owned);
    EXPECT_EQ(Counted::alive, 1);
  });
  EXPECT_EQ(Counted::alive, 0);  // deleted when its thread ended
  EXPECT_EQ(owned, "kept");      // left to its owner
  EXPECT_EQ(deleting.Get(), nullptr);  // each thread sees its own value
}

TEST(ThreadLocalPtrTest, DestroyedObjectsLeaveTheListAndDisposeOfTheirValue) {
  const std::uint32_t before = PerThreadObjectCount();
  {
    ThreadLocalPtr<Counted, DisposeByDeleting> slot;
    EXPECT_EQ(PerThreadObjectCount(), before + 1);
    slot.Set(new Counted);
  }
  EXPECT_EQ(Counted::alive, 0);
  // A thread ending after the object's end no longer reaches it.
  OnSystemThread([] {});
}

TEST(ThreadLocalPtrTest, StartUpMadeItsTwoPerThreadObjects) {
  EXPECT_NE(PerThreadNarrowString().Index(), PerThreadVerifySSLParameters().Index());
  EXPECT_GE(PerThreadObjectCount(), 2u);
}

}  // namespace
