#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/TargetingLists.h"
#include "text/AutoUString.h"
#include "text/CompressedText.h"
#include "text/TextRange.h"

class DatabaseObject;

// Whom an action or content object targets. Each kind writes itself back into an object's fields
// and states the relevance that selects its computers.
class TargetingData {
 public:
  TargetingData() = default;
  TargetingData(const TargetingData&) = delete;
  TargetingData& operator=(const TargetingData&) = delete;
  virtual ~TargetingData() = default;

  virtual void WriteFields(DatabaseObject& object) const = 0;
  virtual AutoUString<UTF8> Relevance() const = 0;
  // An estimate of the memory held.
  virtual std::int32_t SizeInBytes() const = 0;
  // Takes back a text that Relevance gave.
  virtual void ReleaseRelevance(AutoUString<UTF8> /*text*/) const {}
};

// The members of an automatic computer group.
class AutoGroupTargetingData : public TargetingData {
 public:
  AutoGroupTargetingData(TextRange relevance, const SearchDefinition& definition)
      : relevance_(relevance), definition_(definition) {}
  void WriteFields(DatabaseObject& object) const override;
  AutoUString<UTF8> Relevance() const override { return relevance_.Text(); }
  std::int32_t SizeInBytes() const override;
  const SearchDefinition& Definition() const { return definition_; }

 private:
  CompressedUTF8String relevance_;
  SearchDefinition definition_;
};

// Computers by ID. The original list only travels back into the fields.
class IDSetTargetingData : public TargetingData {
 public:
  void WriteFields(DatabaseObject& object) const override;
  AutoUString<UTF8> Relevance() const override;
  std::int32_t SizeInBytes() const override;

  std::vector<std::uint32_t> selectedIDs;
  std::vector<std::uint32_t> originalIDs;
};

// Computers by name, case-sensitive and without duplicates.
class NameSetTargetingData : public TargetingData {
 public:
  explicit NameSetTargetingData(ComputerNameSet names) : names_(std::move(names)) {}
  void WriteFields(DatabaseObject& object) const override;
  AutoUString<UTF8> Relevance() const override;
  std::int32_t SizeInBytes() const override;
  const ComputerNameSet& Names() const { return names_; }

 private:
  ComputerNameSet names_;
};

// Computers by property-based group paths, with the relevance stored beside them.
class PropertyTargetingData : public TargetingData {
 public:
  PropertyTargetingData(TextRange relevance, TextRange paths) : m_relevance(relevance), m_paths(paths) {}
  // Both texts must be non-empty (requirement failure otherwise; nothing is written).
  void WriteFields(DatabaseObject& object) const override;
  AutoUString<UTF8> Relevance() const override { return m_relevance.Text(); }
  std::int32_t SizeInBytes() const override;
  AutoUString<UTF8> Paths() const { return m_paths.Text(); }

 private:
  CompressedUTF8String m_relevance;
  CompressedUTF8String m_paths;
};

// Computers for which every parent and custom relevance holds.
class RelevanceTargetingData : public TargetingData {
 public:
  void WriteFields(DatabaseObject& object) const override;
  // The AND of the parent relevances, then the custom ones; empty when there are none.
  AutoUString<UTF8> Relevance() const override;
  std::int32_t SizeInBytes() const override;

  std::vector<CompressedUTF8String> parentRelevances;
  std::vector<CompressedUTF8String> customRelevances;
};

// A targeting kind and its data, shared between copies.
struct ActionTargeting {
  static constexpr std::int32_t kProperty = 2;
  static constexpr std::int32_t kNameSet = 3;
  static constexpr std::int32_t kRelevance = 4;
  static constexpr std::int32_t kAutoGroup = 5;
  static constexpr std::int32_t kIDSet = 7;

  // Each setter replaces both members.
  void SetAutoGroupTargeting(TextRange relevance, const SearchDefinition& definition);
  void SetComputerIDs(const std::set<std::uint32_t>& ids);
  void SetComputerNames(const ComputerNameSet& names);
  // Paths of exactly "Custom QXLAPI relevance\n\n" make the relevance a custom relevance (kind 4).
  void SetPropertyTargeting(TextRange relevance, TextRange paths);
  void SetCustomRelevance(const std::vector<AutoUString<UTF8>>& relevances);

  std::int32_t kind = 0;  // 0 while nothing was read
  std::shared_ptr<const TargetingData> data;
};

// The targeting of a stored object: the last targeting field in stored order decides; without one,
// its relevance fields; "Missing targeting information" (ExceptionPL) when nothing targets.
ActionTargeting ReadTargetingData(const DatabaseObject& object);

// A targeting's relevance, handed back to its data when the holder ends.
class TargetingRelevance {
 public:
  explicit TargetingRelevance(const ActionTargeting& targeting)
      : data_(targeting.data), text_(data_ ? data_->Relevance() : AutoUString<UTF8>()) {}
  TargetingRelevance(const TargetingRelevance&) = delete;
  TargetingRelevance& operator=(const TargetingRelevance&) = delete;
  ~TargetingRelevance() {
    if (data_) data_->ReleaseRelevance(text_);
    text_.Clear();
  }

  TextRange Text() const { return text_; }

 private:
  std::shared_ptr<const TargetingData> data_;
  AutoUString<UTF8> text_;
};
