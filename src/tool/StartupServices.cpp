#include "tool/StartupServices.h"

#include <curl/curl.h>

#include "text/CharacterSets.h"

// The deployment encoding's own look-up (the action-site masthead, then the client settings) is
// not part of this build; the system's default character set is its last source and stands in.
AutoUString<UTF8> DeploymentEncodingName() {
  const std::string name = SystemDefaultEncodingName();
  return AutoUString<UTF8>(StringRange(name));
}

// The TLS layer's process-wide cipher list is not part of this build; the checked value stays in
// the options.
void ReplaceTLSCipherList(TextRange) {}

// The logging hub is not part of this build.
void StartLogManager() {}
void StopLogManager() {}

// The XML library's start-up is not part of this build.
void StartXmlLibrary() {}
void StopXmlLibrary() {}

// The debug log writer comes with the logging hub, which is not part of this build.
void AddDebugLogWriter(const FileLocation&, bool) {}
void RemoveDebugLogWriter() {}

// The TLS library's start-up is not part of this build.
void StartTLSLibrary(std::int32_t, std::int32_t) {}

AutoUString<UTF8> LoadedCurlVersion() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return AutoUString<UTF8>(CStringRangeOrEmpty(info != nullptr ? info->version : nullptr));
}
