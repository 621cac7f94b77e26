#include "signing/OpenSSLStartup.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include <boost/regex.hpp>

#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/WindowsError.h"
#include "signing/OpenSSLError.h"
#include "text/AnsiText.h"
#include "text/TextFiles.h"

namespace {

struct OpenSSLStartupState {
  std::recursive_mutex lock;
  bool initialized = false;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* fipsProvider = nullptr;
  OSSL_PROVIDER* baseProvider = nullptr;
};

// Made on first use and never destroyed: digests and exceptions may still reach it while static
// objects of other units are being destroyed at exit.
OpenSSLStartupState& StartupState() {
  static auto* state = new OpenSSLStartupState;
  return *state;
}

constexpr char kFipsConfigFileName[] = "fipsmodule.cnf";

std::string ProgramFolderAnsi() { return AnsiFromUtf8(StringRange(SystemPathOf(ProgramFolder()))); }

std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += '/';
  return folder;
}

std::string ProgramFolderConfigPath() { return WithTrailingSeparator(ProgramFolderAnsi()) + kFipsConfigFileName; }

// The whole file as text-mode reading gives it: CR LF pairs become LF. False when it cannot be read.
bool ReadFipsConfigText(const std::string& path, std::string& text) {
  // Read as the file layer reads: a pipe or device under the name is refused, never waited on.
  std::string raw;
  try {
    raw = ReadFileToStdString(FileLocation(Utf8FromAnsi(StringRange(path))));
  } catch (...) {
    return false;
  }
  text.clear();
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return true;
}

// Replaces the file whole: the new text goes into a temporary file beside it that is renamed over
// it only when written and closed, so a failure never leaves the file truncated or half written. The
// rename replaces a symbolic link itself, never the file it points to, so nothing outside the
// module folder is touched.
void ReplaceFipsConfigText(const std::string& path, const std::string& text) {
  const FileLocation target(Utf8FromAnsi(StringRange(path)));
  FileReplacingDataSink sink;
  sink.Configure(target, target);
  // Making the temporary name raises the system's own error, the file calls raise file errors.
  try {
    sink.Begin();
  } catch (const FileIOError&) {
    throw QXL_FIPS_fipsconfig_exception("Failed to open FIPS config file for writing: " + path);
  } catch (const Windows::Error&) {
    throw QXL_FIPS_fipsconfig_exception("Failed to open FIPS config file for writing: " + path);
  }
  try {
    sink.Receive(text.data(), text.data() + text.size());
    sink.End();
  } catch (const FileIOError&) {
    throw QXL_FIPS_fipsconfig_exception("Failed to write FIPS config file: " + path);
  } catch (const Windows::Error&) {
    throw QXL_FIPS_fipsconfig_exception("Failed to write FIPS config file: " + path);
  }
}

}  // namespace

std::recursive_mutex& OpenSSLLock() { return StartupState().lock; }

bool IsOpenSSLInitialized() {
  std::lock_guard guard(OpenSSLLock());
  return StartupState().initialized;
}

void EnsureOpenSSLInitialized() {
  if (!IsOpenSSLInitialized()) throw OpenSSLNotInitialized();
}

std::string FipsModuleFolder(TextRange defaultFolder) {
  std::string folder;
  if (const char* fromEnvironment = std::getenv("QXL_LIBPATH"); fromEnvironment && *fromEnvironment) {
    folder = fromEnvironment;
  } else if (!defaultFolder.empty()) {
    folder = defaultFolder.Str();
  } else {
    folder = ProgramFolderAnsi();
  }
  return WithTrailingSeparator(std::move(folder)) + "FIPSModules/x86/";
}

FipsKeySet FipsKeySetFor(int fipsMode) {
  FipsKeySet keys{"activate", "install-version", "conditional-errors", "security-checks",
                  "pbkdf2-lower-bound-check"};
  if (fipsMode == 2) {
    keys.insert("drbg-no-trunc-md");
    keys.insert("tls1-prf-ems-check");
  }
  return keys;
}

std::string RewriteFipsSection(std::string_view text, const FipsKeySet& keys) {
  static const boost::regex sectionHeader(R"(\[.+\])");
  static const boost::regex moduleMac(R"(module-mac\s*=\s*.*)");
  static const boost::regex valueAndRest(R"(\s*=\s*.*)");
  static const boost::regex switchValue(R"(=\s*[01]\b)");

  std::string result;
  result.reserve(text.size() + 16);
  bool inSection = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    const std::string line(text.substr(start, stop - start));
    start = stop + 1;

    if (line == "[fips_sect]") {
      inSection = true;
      result += line;
    } else if (!inSection) {
      result += line;
    } else if (boost::regex_match(line, sectionHeader)) {
      inSection = false;
      result += line;
    } else if (boost::regex_match(line, moduleMac)) {
      result += line;
    } else {
      std::string key = boost::regex_replace(line, valueAndRest, "");
      // OpenSSL reads an indented key as the key itself; matched with its indentation, "  activate"
      // would be switched off and the provider would never activate.
      key.erase(0, key.find_first_not_of(" \t"));
      const char* replacement = keys.count(key) ? "= 1" : "= 0";
      result += boost::regex_replace(line, switchValue, replacement);
    }
    result += '\n';
  }
  return result;
}

bool CheckFipsConfigFile(const std::string& ansiPath, int fipsMode) {
  const FipsKeySet keys = FipsKeySetFor(fipsMode);
  std::string path = ansiPath;
  std::string oldText;
  if (!ReadFipsConfigText(path, oldText)) {
    const std::string alternative = ProgramFolderConfigPath();
    if (!ReadFipsConfigText(alternative, oldText)) {
      throw QXL_FIPS_fipsconfig_exception(
          "FIPS config file not found at expected location: " + path +
          "\nUnsuccessfully attempted to find FIPS config file in installation support directory: " + alternative +
          "\nFIPS mode cannot be set without a valid fipsmodule.cnf file.");
    }
    path = alternative;
  }
  const std::string newText = RewriteFipsSection(oldText, keys);
  if (newText == oldText) return false;
  ReplaceFipsConfigText(path, newText);
  return true;
}

OSSL_PROVIDER* LoadFipsProvider() {
  const std::string folder = FipsModuleFolder(TextRange());
  if (OSSL_PROVIDER_set_default_search_path(nullptr, folder.c_str()) == 0) throw QXL_FIPS_mode_set_Failed();
  const std::string config = folder + kFipsConfigFileName;
  if (OSSL_LIB_CTX_load_config(nullptr, config.c_str()) <= 0) {
    // The module folder's file is optional; its failure must not reach the text of a later error.
    ClearOpenSSLErrors();
    const std::string programFolder = ProgramFolderAnsi();
    if (OSSL_PROVIDER_set_default_search_path(nullptr, programFolder.c_str()) == 0) {
      throw QXL_FIPS_mode_set_Failed();
    }
    if (OSSL_LIB_CTX_load_config(nullptr, ProgramFolderConfigPath().c_str()) <= 0) {
      throw Load_Fips_Configuration_Failed();
    }
  }
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "fips");
  if (!provider) throw OSSL_PROVIDER_load_Failed();
  return provider;
}

int InitializeOpenSSL(int fipsMode) {
  OpenSSLStartupState& state = StartupState();
  std::lock_guard guard(state.lock);
  const bool fips = fipsMode >= 1;

  const std::string configPath = FipsModuleFolder(TextRange()) + kFipsConfigFileName;
  bool changed = false;
  try {
    changed = CheckFipsConfigFile(configPath, fipsMode);
  } catch (const QXL_FIPS_fipsconfig_exception&) {
    if (fips) throw;
  }

  if (state.initialized) {
    const bool fipsEnabled = EVP_default_properties_is_fips_enabled(nullptr) != 0;
    return !changed && fipsEnabled == fips ? 2 : 1;
  }

  if (!state.defaultProvider) {
    state.defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (!state.defaultProvider) throw OSSL_PROVIDER_load_Failed();
  }
  if (fips) {
    if (!state.fipsProvider) state.fipsProvider = LoadFipsProvider();
    if (!state.baseProvider) {
      state.baseProvider = OSSL_PROVIDER_load(nullptr, "base");
      if (!state.baseProvider) {
        OSSL_PROVIDER_unload(state.fipsProvider);
        state.fipsProvider = nullptr;
        throw OSSL_PROVIDER_load_Failed();
      }
    }
  }
  if (EVP_default_properties_enable_fips(nullptr, fips ? 1 : 0) == 0) throw QXL_FIPS_mode_set_Failed();

  state.initialized = true;
  ASN1_STRING_set_default_mask_asc("default");
  return 0;
}

void ReleaseThreadOpenSSLState() noexcept { OPENSSL_thread_stop(); }

bool IsFipsModeEnabled() {
  std::lock_guard guard(OpenSSLLock());
  return EVP_default_properties_is_fips_enabled(nullptr) != 0;
}

namespace {

struct TLSCipherListSetting {
  std::shared_mutex lock;
  std::string text{kDefaultTLSCipherList};
};

TLSCipherListSetting& CipherListSetting() {
  static auto* setting = new TLSCipherListSetting;  // read until the process ends
  return *setting;
}

}  // namespace

void SetTLSCipherList(TextRange utf8CipherList) {
  std::string text = utf8CipherList.empty() ? std::string(kDefaultTLSCipherList) : AnsiFromUtf8(utf8CipherList);
  TLSCipherListSetting& setting = CipherListSetting();
  std::unique_lock guard(setting.lock);
  setting.text = std::move(text);
}

std::string TLSCipherList() {
  TLSCipherListSetting& setting = CipherListSetting();
  std::shared_lock guard(setting.lock);
  return setting.text;
}
