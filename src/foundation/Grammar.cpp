/*
 * Builds grammars as tries of productions and runs a shift-reduce parser over them. The parser
 * keeps a stack of trie positions, one per symbol seen in each open production. Shift picks a node
 * for a token and Push places it. Reaching an end node reduces: the production's length is popped,
 * its action runs on the semantics, and its result symbol is shifted. FixedStack is a separate
 * bounded stack over storage its owner supplies.
 */
#include "foundation/Grammar.h"

FixedStack::FixedStack(void* base, std::size_t elementSize, std::size_t depth)
    : base_(static_cast<unsigned char*>(base)),
      end_(static_cast<unsigned char*>(base) + elementSize * depth),
      elementSize_(elementSize),
      depth_(depth),
      top_(end_) {}

void* FixedStack::Push(std::size_t size) {
  // Room is counted in bytes, while Count and Pop work in whole elements, so pushes are expected
  // to be elementSize_ bytes.
  if (static_cast<std::size_t>(top_ - base_) < size) throw StackFull();
  top_ -= size;
  return top_;
}

void FixedStack::Pop(std::size_t n) {
  const std::size_t count = Count();
  top_ += (n < count ? n : count) * elementSize_;
}

void FixedStack::PopIfTop(const void* slot) {
  if (slot == top_ && top_ != end_) top_ += elementSize_;
}

ProductionGrammar::ProductionGrammar(int symbolCount, int endSymbol)
    : endSymbol_(endSymbol), first_(static_cast<std::size_t>(symbolCount), nullptr) {}

const ProductionNode* ProductionGrammar::First(int symbol) const {
  if (symbol < 0 || static_cast<std::size_t>(symbol) >= first_.size()) return nullptr;
  return first_[static_cast<std::size_t>(symbol)];
}

void ProductionGrammar::Add(std::initializer_list<int> symbols, int result, ProductionAction action) {
  Production& p = productions_.emplace_back();
  p.action = action;
  p.length = static_cast<unsigned>(symbols.size());
  p.result = result;
  // Nodes are created once with their final size, so the pointers between them stay valid.
  p.nodes.resize(symbols.size());
  const int* s = symbols.begin();
  // Node i holds the symbol expected after s[i]: {A, B, C} gives nodes B, C, then the end node,
  // three stack positions for length 3.
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) p.nodes[i].symbol = s[i + 1];
  p.nodes.back().symbol = endSymbol_;
  for (std::size_t i = 0; i < p.nodes.size(); ++i) {
    p.nodes[i].production = &p;
    p.nodes[i].next = i + 1 < p.nodes.size() ? &p.nodes[i + 1] : nullptr;
  }

  // Walk the trie along the shared prefix, then hang the rest after the last alternative. End nodes
  // are never shared: each belongs to its own production.
  const ProductionNode** link = &first_.at(static_cast<std::size_t>(*s));
  std::size_t i = 0;
  while (*link) {
    const ProductionNode* node = *link;
    const ProductionNode* last = node;
    const ProductionNode* shared = nullptr;
    for (; node; node = node->alternative) {
      last = node;
      if (node->next && p.nodes[i].next && node->symbol == p.nodes[i].symbol) {
        shared = node;
        break;
      }
    }
    // Adding {A, B, C} then {A, B, D}: both level-0 nodes expect B, so the walk descends to C,
    // finds no D among its alternatives and hangs the D node after it.
    if (!shared) {
      link = &const_cast<ProductionNode*>(last)->alternative;
      break;
    }
    link = &const_cast<ProductionNode*>(shared)->next;
    ++i;
  }
  *link = &p.nodes[i];
}

const ProductionNode*& ProductionParser::PositionStack::Top() {
  return count_ <= kInlineEntries ? inline_[count_ - 1] : heap_[count_ - kInlineEntries - 1];
}

void ProductionParser::PositionStack::Push(const ProductionNode* node) {
  if (count_ >= kMaxEntries) throw ParsingFailure();
  if (count_ < kInlineEntries) {
    inline_[count_] = node;
  } else {
    // Pop leaves stale heap entries behind. When count_ drops from 102 to 100, heap_ shrinks from
    // 2 to 0 here before the push.
    heap_.resize(count_ - kInlineEntries);
    heap_.push_back(node);
  }
  ++count_;
}

void ProductionParser::PositionStack::Pop(std::size_t n) {
  count_ = n < count_ ? count_ - n : 0;
  if (count_ <= kInlineEntries && heap_.capacity() > 2 * kInlineEntries) {
    std::vector<const ProductionNode*>().swap(heap_);
  }
}

void ProductionParser::PositionStack::Clear() {
  count_ = 0;
  heap_.clear();
}

ProductionParser::ProductionParser(const ProductionGrammar& grammar, ProductionSemantics& semantics)
    : grammar_(grammar), semantics_(semantics) {}

void ProductionParser::Reset() {
  positions_.Clear();
  pending_ = nullptr;
  accepted_ = false;
  endSeen_ = false;
  semantics_.Reset();
}

void ProductionParser::AlignTop(int symbol) {
  if (positions_.IsEmpty()) return;
  const ProductionNode*& top = positions_.Top();
  for (const ProductionNode* n = top; n; n = n->alternative) {
    // The first node in chain order that ends a production or expects the symbol wins. With {A} ->
    // X added before {A, B} -> Y, the parser reduces to X after A even when B follows.
    if (!n->next || n->symbol == symbol) {
      top = n;
      return;
    }
  }
}

bool ProductionParser::TopIsEnd() { return !positions_.IsEmpty() && !positions_.Top()->next; }

const ProductionNode* ProductionParser::NextNodeFor(int symbol) {
  if (!positions_.IsEmpty()) {
    const ProductionNode* top = positions_.Top();
    // Inside a production the node continues it; otherwise the symbol starts a new nested
    // production, or null when none begins with it.
    if (top->next && top->symbol == symbol) return top->next;
  }
  return grammar_.First(symbol);
}

void ProductionParser::Shift(int symbol) {
  AlignTop(symbol);
  while (TopIsEnd()) {
    Reduce();
    AlignTop(symbol);
  }
  if (accepted_) throw ParsingFailure();
  // The node waits in pending_ so the caller can push the token's value on the semantics before
  // Push places it.
  pending_ = NextNodeFor(symbol);
  if (!pending_) throw ParsingFailure();
}

void ProductionParser::Push() {
  if (!pending_) throw ParsingFailure();
  positions_.Push(pending_);
  pending_ = nullptr;
  while (TopIsEnd()) Reduce();
}

void ProductionParser::ShiftAndPush(int symbol) {
  Shift(symbol);
  Push();
}

void ProductionParser::Reduce() {
  const Production& p = *positions_.Top()->production;
  positions_.Pop(p.length);
  if (p.action) p.action(semantics_);
  if (p.result == grammar_.EndSymbol()) {
    if (!positions_.IsEmpty()) throw ParsingFailure();
    accepted_ = true;
    return;
  }
  // The result then acts as a shifted symbol inside the enclosing production.
  AlignTop(p.result);
  const ProductionNode* next = NextNodeFor(p.result);
  if (!next) throw ParsingFailure();
  positions_.Push(next);
}

void ProductionParser::Finish() {
  endSeen_ = true;
  if (accepted_) return;
  AlignTop(grammar_.EndSymbol());
  while (!accepted_) {
    // An empty stack or an unfinished production here means the input ended early.
    if (!TopIsEnd()) throw ParsingFailure();
    Reduce();
    AlignTop(grammar_.EndSymbol());
  }
}
