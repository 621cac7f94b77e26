/*
 * Wraps the start and stop of the logging hub, the XML library, the TLS library and a debug log
 * file as single calls. Two function-local statics hold the state: the debug log writer that is
 * owned here, and the token that keeps the XML library started.
 */
#include "tool/StartupServices.h"

#include <memory>

#include <curl/curl.h>

#include "platform/DeploymentEncoding.h"
#include "platform/LogWriters.h"
#include "platform/Logging.h"
#include "signing/OpenSSLStartup.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"
#include "tool/ConsoleOutput.h"

namespace {

// The one debug writer owned here; the logging hub is given only its raw pointer.
std::unique_ptr<FileLogWriter>& StartupDebugWriter() {
  static std::unique_ptr<FileLogWriter> writer;
  return writer;
}

XercesToken& StartupXercesToken() {
  static XercesToken token;
  return token;
}

}  // namespace

// The action-site masthead's source joins once the masthead reader installs itself.
AutoUString<UTF8> DeploymentEncodingName() { return GetDeploymentEncoding(); }

void ReplaceTLSCipherList(TextRange cipherList) { SetTLSCipherList(cipherList); }

void StartLogManager() {
  // No password of a URL or proxy text reaches a log file, whoever logs it.
  GetLogManager().SetTextFilter(&MaskShownText);
  GetLogManager().Start();
}
void StopLogManager() { GetLogManager().Stop(); }

// Holding the token keeps the library started until StopXmlLibrary replaces it with an empty one.
void StartXmlLibrary() { StartupXercesToken() = InitializeXerces(); }
// Handing the token back counts the start down.
void StopXmlLibrary() { StartupXercesToken() = XercesToken(); }

void AddDebugLogWriter(const FileLocation& file, bool verbose) {
  auto writer = std::make_unique<FileLogWriter>(file);
  writer->EnableLevel(LiteralRange("critical"));
  if (verbose) {
    writer->EnableLevel(LiteralRange("debug"));
    writer->EnableLevel(LiteralRange("database"));
  }
  // The hub is given the raw pointer before ownership moves into the static, so the writer lives
  // until RemoveDebugLogWriter.
  GetLogManager().AddWriter(writer.get());
  StartupDebugWriter() = std::move(writer);
}

void RemoveDebugLogWriter() {
  std::unique_ptr<FileLogWriter>& writer = StartupDebugWriter();
  if (!writer) return;
  // The writer is unregistered before it is destroyed, so the hub is never left holding a deleted
  // writer.
  GetLogManager().RemoveWriter(writer.get());
  writer.reset();
}

void StartTLSLibrary(std::int32_t mode) { InitializeOpenSSL(mode); }

AutoUString<UTF8> LoadedCurlVersion() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // When libcurl gives no version record, the result is empty text.
  return AutoUString<UTF8>(CStringRangeOrEmpty(info != nullptr ? info->version : nullptr));
}
