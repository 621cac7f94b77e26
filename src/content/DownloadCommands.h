#pragma once

#include <cstdint>
#include <vector>

#include "content/ActionScriptParser.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadSpecList;

// Collects the files an action script downloads ("download", "download as", "prefetch" and the
// prefetch-block items) into a DownloadSpecList, each with whether its line lies in an active branch.
class MirrorDownloadActionParser : public ActionShellParser {
 public:
  MirrorDownloadActionParser();

  // Empties the list, parses with every condition taken as true, and reports whether the list
  // holds an item. preferStrongestHash picks the strongest digest an action names, else SHA-1.
  // The script's minimum client version goes to `version` once the end of the text is reached.
  bool ParseDownloads(TextRange script, DownloadSpecList& list, Version& version,
                      const std::vector<AutoUString<UTF8>>* extraCommandNames, bool preferStrongestHash);

  virtual void OnParameter(TextRange name, TextRange value);

  std::vector<AutoUString<UTF8>> digestAlgorithms;

 protected:
  void OnCommandLine(bool collectedDownload, bool relevanceItem) override;

 private:
  // A "download" or "download as" item that a following "continue if" line may still complete.
  struct PendingItem {
    AutoUString<UTF8> name;
    AutoUString<UTF8> hashSpec;
    AutoUString<UTF8> sizeSpec;
    AutoUString<UTF8> url;
    bool branchActive = true;
    bool awaitingSha1 = false;
    bool awaitingSize = false;
    unsigned hashPreference = 0;
  };

  void FlushPending();
  void StartPending();
  unsigned InitialHashPreference() const;
  // Offers a token to the hash preference; true when it replaced the chosen hash.
  bool OfferHash(TextRange token, unsigned& preference);
  void ReadPrefetchLine();
  void ReadAddPrefetchItems();
  void ReadAddNohashPrefetchItem();
  void ReadContinueIf();

  void CheckName(TextRange name) const;
  void CheckSize(TextRange size) const;
  void CheckHashSpec(TextRange specText) const;
  void CheckHashToken(TextRange token) const;
  void AppendItem(TextRange url, TextRange size, TextRange hashSpec, TextRange name);

  DownloadSpecList* list_ = nullptr;
  bool preferStrongestHash_ = true;
  PendingItem pending_;
};
