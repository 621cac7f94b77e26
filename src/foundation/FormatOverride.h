#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "foundation/Exception.h"
#include "foundation/Format.h"
#include "text/TextRange.h"

// Replacement texts for messages, keyed by the message's own default format text. The system
// installs none, so every lookup gives the default text; a loader of translations would add
// tables here. ResolveFormatOverride (Format.h) is the lookup every message goes through.

OSTREL_EXCEPTION(FormatOverrideNotFound, DebuggableException);

struct FormatOverridePair {
  TextRange key;   // a whole default format text
  TextRange text;  // its replacement format text
};

// A read-only view of pairs sorted by key, then by text, in byte order; it owns no bytes.
class FormatOverrideTable {
 public:
  FormatOverrideTable() = default;
  explicit FormatOverrideTable(std::span<const FormatOverridePair> pairs) : pairs_(pairs) {}

  bool Has(TextRange key) const;
  TextRange Get(TextRange key) const;  // raises FormatOverrideNotFound

 private:
  const FormatOverridePair* Find(TextRange key) const;

  std::span<const FormatOverridePair> pairs_;
};

class FormatOverrideContext;

// A link of a context's table list; the user owns it and keeps it alive while it is linked.
struct FormatOverrideTableEntry {
  explicit FormatOverrideTableEntry(const FormatOverrideTable* t) : table(t) {}

  const FormatOverrideTable* table;
  FormatOverrideTableEntry* previous = nullptr;
  FormatOverrideTableEntry* next = nullptr;
  FormatOverrideContext* list = nullptr;  // the context that holds this entry, if any
};

// A list of tables, newest first. It owns neither the tables nor the entries.
class FormatOverrideContext {
 public:
  FormatOverrideContext() = default;
  FormatOverrideContext(const FormatOverrideContext&) = delete;
  FormatOverrideContext& operator=(const FormatOverrideContext&) = delete;
  // Unlinks every entry; frees none.
  virtual ~FormatOverrideContext();

  virtual bool Has(TextRange key) const;
  virtual TextRange Lookup(TextRange key) const;
  // The text of the newest table that has the key, else the default.
  virtual TextRange Lookup(TextRange key, TextRange defaultText) const;
  virtual void AddTable(FormatOverrideTableEntry& entry);
  // Does nothing for an entry that this context does not hold.
  virtual void RemoveTable(FormatOverrideTableEntry& entry);
  // Whether the context follows the calling thread; no context of this system does.
  virtual bool IsPerThread() const;
  virtual std::unique_ptr<FormatOverrideContext> Create() const;

 private:
  // Lookups skip the lock while no table was ever added, so ordinary messages pay one atomic load.
  std::atomic<bool> hasTables_{false};
  mutable std::mutex lock_;
  FormatOverrideTableEntry* head_ = nullptr;
  FormatOverrideTableEntry* tail_ = nullptr;
};

// The installed context, or the process-wide default context with an empty list.
FormatOverrideContext& CurrentFormatOverrideContext();
// Installs a context for the rest of the process (null returns to the default); the previous
// installed context is destroyed, so install only while no other thread formats.
void InstallFormatOverrideContext(std::unique_ptr<FormatOverrideContext> context);
