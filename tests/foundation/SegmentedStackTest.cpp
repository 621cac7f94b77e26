/*
 * Checks the segmented stack. Elements of one fixed size fill a first segment supplied by the
 * caller, then segments that double in size, so growth never moves an element already pushed. Pops
 * free grown segments as the count falls, and an optional destroy callback runs element
 * destructors from last to first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/SegmentedStack.h"

namespace {

// 16 bytes of first storage hold four 4-byte elements. The alignment lets the tests store int32
// values in them.
struct Owned {
  alignas(8) unsigned char first[16];
  SegmentedStack stack;
  Owned() { stack.Init(4, first, first + sizeof(first)); }
};

// Tells whether an element lives in the caller's first segment rather than in a grown one.
bool InOwnersStorage(const Owned& o, const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return b >= o.first && b < o.first + sizeof(o.first);
}

}  // namespace

// Segment sizes run 4, 8 and 16 elements. Index 11 is at (11 - 4) * 4 = 28 in segment 1, and index
// 27 is at (27 - 12) * 4 = 60 in segment 2. Since 4 + 8 + 16 = 28 elements fit exactly, no segment
// 3 exists.
TEST(SegmentedStackTest, ElementsFillDoublingSegments) {
  Owned o;
  std::vector<void*> addresses;
  for (int k = 0; k < 28; ++k) {
    addresses.push_back(o.stack.PushBack());
    *static_cast<std::int32_t*>(addresses.back()) = k;
  }
  const struct {
    std::uint32_t index;
    unsigned segment;
    std::uint32_t byteInSegment;
  } kCases[] = {{0, 0, 0}, {3, 0, 12}, {4, 1, 0}, {11, 1, 28}, {12, 2, 0}, {27, 2, 60}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(o.stack.At(c.index), static_cast<const char*>(o.stack.Segment(c.segment)) + c.byteInSegment);
  }
  EXPECT_TRUE(InOwnersStorage(o, addresses[3]));
  EXPECT_FALSE(InOwnersStorage(o, addresses[4]));
  EXPECT_EQ(o.stack.Segment(3), nullptr);
}

// 5000 elements span many doublings, so every growth step is crossed at least once.
TEST(SegmentedStackTest, GrowthNeverMovesElements) {
  Owned o;
  std::vector<std::int32_t*> addresses;
  for (std::int32_t k = 0; k < 5000; ++k) {
    auto* p = static_cast<std::int32_t*>(o.stack.PushBack());
    *p = k;
    addresses.push_back(p);
  }
  for (std::int32_t k = 0; k < 5000; ++k) {
    ASSERT_EQ(o.stack.At(k), addresses[k]);
    ASSERT_EQ(*addresses[k], k);
  }
}

// Pushing past the four first-segment slots allocates segment 1. Popping back to four keeps it,
// but popping every element frees segments 1 and 2.
TEST(SegmentedStackTest, PopKeepsOneSpareSegment) {
  Owned o;
  for (int k = 0; k < 4; ++k) o.stack.PushBack();
  EXPECT_EQ(o.stack.Segment(1), nullptr);
  o.stack.PushBack();
  ASSERT_NE(o.stack.Segment(1), nullptr);
  o.stack.Pop(1);
  EXPECT_NE(o.stack.Segment(1), nullptr);  // offset 32 still lies in segment 1
  for (int k = 0; k < 24; ++k) o.stack.PushBack();
  ASSERT_NE(o.stack.Segment(2), nullptr);
  o.stack.Pop(o.stack.Count());
  EXPECT_EQ(o.stack.Count(), 0u);
  EXPECT_EQ(o.stack.Segment(1), nullptr);
  EXPECT_EQ(o.stack.Segment(2), nullptr);
  o.stack.Pop(3);  // more than there are
  EXPECT_EQ(o.stack.Count(), 0u);
}

// PopIfLast pops only when the pointer is the current last element. An earlier element or null
// leaves the count unchanged.
TEST(SegmentedStackTest, PopIfLastOnlyRemovesTheLast) {
  Owned o;
  void* first = o.stack.PushBack();
  void* last = o.stack.PushBack();
  o.stack.PopIfLast(first);
  EXPECT_EQ(o.stack.Count(), 2u);
  o.stack.PopIfLast(last);
  EXPECT_EQ(o.stack.Count(), 1u);
  o.stack.PopIfLast(nullptr);
  EXPECT_EQ(o.stack.Count(), 1u);
}

namespace {

// The polymorphic base lets DestroySegmentedElement<Element> destroy a Recorded through its
// virtual destructor.
struct Element {
  virtual ~Element() = default;
};
struct Recorded : Element {
  Recorded(std::vector<int>& log, int id) : log_(log), id_(id) {}
  ~Recorded() override { log_.push_back(id_); }
  std::vector<int>& log_;
  int id_;
};

}  // namespace

// Room for two elements forces growth before five are pushed. PopDestroy runs destructors for the
// popped elements, and the stack's own end destroys the remaining ones, again newest first.
TEST(SegmentedStackTest, PolymorphicElementsDieLastFirst) {
  std::vector<int> log;
  {
    alignas(Recorded) unsigned char first[2 * sizeof(Recorded)];
    SegmentedStack stack;
    stack.Init(sizeof(Recorded), first, first + sizeof(first), &DestroySegmentedElement<Element>);
    for (int id = 0; id < 5; ++id) new (stack.PushBack()) Recorded(log, id);
    stack.PopDestroy(2);
    EXPECT_EQ(log, (std::vector<int>{4, 3}));
  }
  EXPECT_EQ(log, (std::vector<int>{4, 3, 2, 1, 0}));

  std::vector<int> typedLog;
  {
    // SegmentedStackOf constructs each element in place from the arguments given to Push, and
    // destroys them in reverse order when it goes out of scope.
    SegmentedStackOf<Recorded, 1> typed;
    for (int id = 0; id < 3; ++id) typed.Push(typedLog, id);
    EXPECT_EQ(typed[2].id_, 2);
  }
  EXPECT_EQ(typedLog, (std::vector<int>{2, 1, 0}));
}
