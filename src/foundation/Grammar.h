#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "foundation/Exception.h"

// The text does not follow the grammar, or a token is refused.
class ParsingFailure : public DebuggableException {};
// A FixedStack is full.
class StackFull : public DebuggableException {};

// A stack over storage supplied by its owner; the top starts at the end and moves down.
class FixedStack {
 public:
  FixedStack(void* base, std::size_t elementSize, std::size_t depth);

  // The new top slot of `size` bytes; raises StackFull when there is no room.
  void* Push(std::size_t size);
  void Pop(std::size_t n);
  // Removes the top element only when `slot` is the top.
  void PopIfTop(const void* slot);
  void Clear() { top_ = end_; }

  void* Top() const { return top_; }
  bool IsEmpty() const { return top_ == end_; }
  std::size_t Count() const { return static_cast<std::size_t>(end_ - top_) / elementSize_; }
  std::size_t Depth() const { return depth_; }

 private:
  unsigned char* base_;
  unsigned char* end_;
  std::size_t elementSize_;
  std::size_t depth_;
  unsigned char* top_;
};

// A FixedStack of N values of T with its storage inside.
template <class T, std::size_t N>
class FixedValueStack {
 public:
  FixedValueStack() : stack_(storage_, sizeof(T), N) {}
  FixedValueStack(const FixedValueStack&) = delete;
  FixedValueStack& operator=(const FixedValueStack&) = delete;

  void Push(T value) { *static_cast<T*>(stack_.Push(sizeof(T))) = value; }
  // Removes and gives the top value; an empty stack is a broken grammar and raises ParsingFailure.
  T Pop() {
    if (stack_.IsEmpty()) throw ParsingFailure();
    const T v = *static_cast<T*>(stack_.Top());
    stack_.Pop(1);
    return v;
  }
  T& Top() {
    if (stack_.IsEmpty()) throw ParsingFailure();
    return *static_cast<T*>(stack_.Top());
  }
  void Clear() { stack_.Clear(); }
  bool IsEmpty() const { return stack_.IsEmpty(); }
  std::size_t Count() const { return stack_.Count(); }

 private:
  T storage_[N];
  FixedStack stack_;
};

// The evaluation object whose operations the productions of a grammar call.
class ProductionSemantics {
 public:
  virtual ~ProductionSemantics() = default;
  virtual void Reset() = 0;
};

using ProductionAction = void (*)(ProductionSemantics&);

struct Production;

struct ProductionNode {
  int symbol = 0;
  const ProductionNode* next = nullptr;         // none for the end node
  const ProductionNode* alternative = nullptr;  // next sibling in the trie
  const Production* production = nullptr;
};

struct Production {
  ProductionAction action = nullptr;
  unsigned length = 0;
  int result = 0;
  std::vector<ProductionNode> nodes;  // one per symbol after the first, then the end node
};

// Productions stored as tries keyed by their first symbol; constant once built.
class ProductionGrammar {
 public:
  ProductionGrammar(int symbolCount, int endSymbol);
  ProductionGrammar(const ProductionGrammar&) = delete;
  ProductionGrammar& operator=(const ProductionGrammar&) = delete;

  // Adds [symbols...] -> result. Where productions share a prefix, the one added first is tried first.
  void Add(std::initializer_list<int> symbols, int result, ProductionAction action = nullptr);

  const ProductionNode* First(int symbol) const;
  int EndSymbol() const { return endSymbol_; }

 private:
  int endSymbol_;
  std::vector<const ProductionNode*> first_;
  std::deque<Production> productions_;  // stable addresses for the nodes
};

// Table-driven shift-reduce engine over a ProductionGrammar.
class ProductionParser {
 public:
  ProductionParser(const ProductionGrammar& grammar, ProductionSemantics& semantics);
  ProductionParser(const ProductionParser&) = delete;
  ProductionParser& operator=(const ProductionParser&) = delete;

  void Reset();
  // For a token with a value: the caller pushes the value on the semantics, then calls Push.
  void Shift(int symbol);
  void Push();
  void ShiftAndPush(int symbol);
  void Finish();

  bool IsAccepted() const { return accepted_; }

 private:
  // Inline entries first; beyond them the stack grows on the heap up to a cap, so hostile input
  // cannot make a parse take unbounded memory.
  static constexpr std::size_t kInlineEntries = 100;
  static constexpr std::size_t kMaxEntries = 6400;

  class PositionStack {
   public:
    bool IsEmpty() const { return count_ == 0; }
    const ProductionNode*& Top();
    void Push(const ProductionNode* node);
    void Pop(std::size_t n);
    void Clear();

   private:
    const ProductionNode* inline_[kInlineEntries];
    std::vector<const ProductionNode*> heap_;
    std::size_t count_ = 0;
  };

  void AlignTop(int symbol);
  bool TopIsEnd();
  const ProductionNode* NextNodeFor(int symbol);
  void Reduce();

  const ProductionGrammar& grammar_;
  ProductionSemantics& semantics_;
  const ProductionNode* pending_ = nullptr;
  PositionStack positions_;
  bool accepted_ = false;
  bool endSeen_ = false;
};
