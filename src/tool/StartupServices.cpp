#include "tool/StartupServices.h"

#include <memory>

#include <curl/curl.h>

#include "platform/LogWriters.h"
#include "platform/Logging.h"
#include "signing/OpenSSLStartup.h"
#include "text/CharacterSets.h"

namespace {

std::unique_ptr<FileLogWriter>& StartupDebugWriter() {
  static std::unique_ptr<FileLogWriter> writer;
  return writer;
}

}  // namespace

// The deployment encoding's own look-up (the action-site masthead, then the client settings) is
// not part of this build; the system's default character set is its last source and stands in.
AutoUString<UTF8> DeploymentEncodingName() {
  const std::string name = SystemDefaultEncodingName();
  return AutoUString<UTF8>(StringRange(name));
}

void ReplaceTLSCipherList(TextRange cipherList) { SetTLSCipherList(cipherList); }

void StartLogManager() { GetLogManager().Start(); }
void StopLogManager() { GetLogManager().Stop(); }

// The XML library's start-up is not part of this build.
void StartXmlLibrary() {}
void StopXmlLibrary() {}

void AddDebugLogWriter(const FileLocation& file, bool verbose) {
  auto writer = std::make_unique<FileLogWriter>(file);
  writer->EnableLevel(LiteralRange("critical"));
  if (verbose) {
    writer->EnableLevel(LiteralRange("debug"));
    writer->EnableLevel(LiteralRange("database"));
  }
  GetLogManager().AddWriter(writer.get());
  StartupDebugWriter() = std::move(writer);
}

void RemoveDebugLogWriter() {
  std::unique_ptr<FileLogWriter>& writer = StartupDebugWriter();
  if (!writer) return;
  GetLogManager().RemoveWriter(writer.get());
  writer.reset();
}

void StartTLSLibrary(std::int32_t mode) { InitializeOpenSSL(mode); }

AutoUString<UTF8> LoadedCurlVersion() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return AutoUString<UTF8>(CStringRangeOrEmpty(info != nullptr ? info->version : nullptr));
}
