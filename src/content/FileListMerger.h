#pragma once

#include <cstdint>
#include <vector>

#include "content/FileList.h"

// Combines the lists of one document into one: one entry per file name (ASCII case ignored), the
// newest by version vectors, entries that a newer list no longer has left out, the headers of the
// first list with source versions, the highest list version and the union of the source versions.
class FileListMerger : public FileListReceiver {
 public:
  // How far the reader is through its input, in bytes: lets the entry store grow once to the size
  // the whole input will need instead of doubling (each doubling moves every entry and touches
  // fresh memory). Read only when the store is full; may be null.
  struct ReadProgress {
    std::uint64_t consumed = 0;
    std::uint64_t total = 0;
  };
  void SetProgress(const ReadProgress* progress) { progress_ = progress; }

  void Reset();
  void BeginFileList(const FileListParseRecord& record) override;
  void AddEntry(const FileListEntry& entry) override;
  void TakeEntry(FileListEntry&& entry) override;
  void EndFileList() override;
  void Deliver(FileListReceiver& receiver) const;
  // The same, releasing each entry once it was handed over, so a large list is not held twice.
  void DeliverAndRelease(FileListReceiver& receiver);

  const FileListParseRecord& MergedHeaders() const { return mergedHeaders_; }

 private:
  void GrowEntries();

  const ReadProgress* progress_ = nullptr;
  ManyVersion mergedVersions_;
  ManyVersion incomingVersions_;
  bool incomingIsNewer_ = false;
  FileListParseRecord mergedHeaders_;
  std::vector<FileListEntry> previousEntries_;
  std::vector<FileListEntry> mergedEntries_;
};
