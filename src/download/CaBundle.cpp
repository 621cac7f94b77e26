/*
 * Builds the CA bundle file that direct downloads use. FindCaBundle picks the default bundle from
 * the download storage location, preferring a test copy when one exists. BuildCaBundle writes, in
 * order, the trusted-download certificates, the certificates of a configured folder, a configured
 * certificate file and finally the default bundle into a replacement file that is committed over
 * the target. Each source that fails is reported through JobThread::WriteResult and skipped, so
 * one bad source never stops the others.
 */
#include "download/CaBundle.h"

#include "download/DownloadConfiguration.h"
#include "download/JobThread.h"
#include "foundation/Format.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "text/TextFiles.h"

namespace {

// Compares case-sensitively: "a.crt" ends with ".crt", while "A.CRT" and the four-byte name "crt"
// do not.
bool BundleEndsWith(TextRange name, const char* suffix) {
  const TextRange s = CStringRange(suffix);
  return name.size() >= s.size() && TextRange(name.end() - s.size(), name.end()) == s;
}

// Copies every file of the reader into the writer.
class BundleAppend : public DataReceiver {
 public:
  explicit BundleAppend(FileWriter& writer) : writer_(writer) {}
  void Begin() override {}
  // Begin and End do nothing, so several files can stream through one writer back to back.
  void Receive(const char* begin, const char* end) override { writer_.Write(begin, end); }
  void End() override {}

 private:
  FileWriter& writer_;
};

// A newline after a file keeps the next file's text on its own line even when this file lacks a
// final newline; the default bundle goes last and needs none.
void BundleAddFile(FileWriter& writer, const FileLocation& file, bool lineEnd) {
  BundleAppend append(writer);
  ReadFileInto(file, append);
  if (lineEnd) writer.Write(LiteralRange("\n"));
  JobThread::WriteResult(Format1("Added {path} to the ca bundle", file.Range()).Range_());
}

// The certificate files one level deep: names ending ".crt" or ".pem", exactly in that case.
bool BundleAddFolder(FileWriter& writer, const FileLocation& folder, const char* errorFormat) {
  bool added = false;
  // The try covers the whole loop, so a failure halfway keeps the files already written, and added
  // may still come back true.
  try {
    for (FileLoop loop(folder, LiteralRange("*.*")); loop.HasItem(); loop.Next()) {
      const FileItem item = loop.Current();
      const FileFindData& data = item.FindData();
      if (data.attributes & kFileAttributeDirectory) continue;
      if (!BundleEndsWith(data.name.Range_(), ".crt") && !BundleEndsWith(data.name.Range_(), ".pem")) continue;
      BundleAddFile(writer, item.Location(), true);
      added = true;
    }
  } catch (...) {
    JobThread::WriteResult(Format1(errorFormat, folder.Range()).Range_());
  }
  return added;
}

bool BundleIsFolder(const FileLocation& location) {
  // A missing or unreadable path gives kInvalidFileAttributes and counts as no folder.
  const std::uint32_t attributes = GetFileAttributesOf(location);
  return attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) != 0;
}

}  // namespace

FileLocation FindCaBundle() {
  const FileLocation data = DownloadStorageLocation().Append(LiteralRange("__QXLData"));
  const FileLocation test =
      data.Append(LiteralRange("QXL Support Test")).Append(LiteralRange("ca-bundle.crt"));
  // Any existing entry under the test name wins, whatever kind it is.
  if (GetFileAttributesOf(test) != kInvalidFileAttributes) return test;
  return data.Append(LiteralRange("QXL Support")).Append(LiteralRange("ca-bundle.crt"));
}

FileLocation BuildCaBundle(const DownloadConfiguration& configuration, const FileLocation& target) {
  const FileLocation defaultBundle = FindCaBundle();
  // A missing target or a folder in its place means nothing is built, and the default bundle is
  // used as it is.
  if (GetFileAttributesOf(target) == kInvalidFileAttributes || BundleIsFolder(target)) return defaultBundle;
  bool added = false;
  {
    // The bundle is written into a new file of its own and renamed over the target's name: the
    // target lies in the temporary folder, where its name may lead elsewhere by now.
    FileReplacingWriter replacing(target);
    FileWriter writer(replacing.File(), 0);
    const FileLocation trusted = DownloadStorageLocation().Append(LiteralRange("TrustedDownloadCerts"));
    if (BundleIsFolder(trusted))
      added |= BundleAddFolder(writer, trusted, "Error in copying app certificates from: {path}");
    if (!configuration.caCertificateFolder.IsEmpty()) {
      const FileLocation folder(configuration.caCertificateFolder.Range_());
      if (BundleIsFolder(folder))
        added |= BundleAddFolder(writer, folder, "Error in copying custom certificates from: {path}");
    }
    if (!configuration.caCertificateFile.IsEmpty()) {
      const FileLocation file(configuration.caCertificateFile.Range_());
      if (GetFileAttributesOf(file) != kInvalidFileAttributes && !BundleIsFolder(file)) {
        JobThread::WriteResult(
            Format2("_QXLClient_Download_CaCertPath is set to: {path}. The _QXLClient_Download_CaCertPath setting is "
                    "deprecated, it is recommended to replace it with the {name} setting",
                    file.Range(), LiteralRange("_QXLClient_Download_CaCertDirectory"))
                .Range_());
        try {
          BundleAddFile(writer, file, true);
          added = true;
        } catch (...) {
          JobThread::WriteResult(
              Format1("Error in copying custom certificate file set in _QXLClient_Download_CaCertPath from: {path}",
                      file.Range())
                  .Range_());
        }
      }
    }
    // The default bundle is appended only behind added certificates; when nothing was added, the
    // default file is returned directly instead of being copied.
    if (added && configuration.noDefaultCertificates == 0) {
      try {
        BundleAddFile(writer, defaultBundle, false);
      } catch (...) {
        JobThread::WriteResult(Format1("Error in copying default certificates from: {path}", defaultBundle.Range()).Range_());
      }
    }
    // Commit runs even when nothing was added, so the target is left as an empty bundle in that
    // case.
    replacing.Commit(target);
  }
  // With nothing added and defaults allowed, the default bundle is returned; with defaults
  // switched off, the target is returned even if it stayed empty.
  if (!added && configuration.noDefaultCertificates == 0) return defaultBundle;
  return target;
}
