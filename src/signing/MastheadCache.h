#pragma once

// The process-wide reader of masthead files: reads are serialised, and the last masthead read for
// every gather address is kept.

#include <cstddef>
#include <list>
#include <mutex>

#include "signing/Masthead.h"
#include "text/TextRange.h"

class FileLocation;

class MastheadCache {
 public:
  static MastheadCache& Instance();

  MastheadCache() = default;
  MastheadCache(const MastheadCache&) = delete;
  MastheadCache& operator=(const MastheadCache&) = delete;

  // Reads and verifies the file (every time: nothing is looked up first), keeps a copy under its
  // gather URL and gives out another. Any read error passes through and nothing is stored.
  Masthead& Get(const FileLocation& path, int allowedTypes, Masthead& out);

  // Replaces the entries of the masthead's gather URL (ASCII case ignored) by a copy, and copies it
  // into out.
  void Store(Masthead& out, const Masthead& masthead);
  bool Contains(TextRange gatherURL);
  void RemoveByKey(TextRange gatherURL);

  std::size_t Count();

 private:
  std::recursive_mutex lock_;
  std::list<Masthead> entries_;
  std::size_t count_ = 0;
};
