#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Exception.h"
#include "text/TextRange.h"

typedef struct ossl_provider_st OSSL_PROVIDER;

// The process-wide lock of OpenSSL start-up state; re-entrant.
std::recursive_mutex& OpenSSLLock();
// Raises OpenSSLNotInitialized until InitializeOpenSSL has completed once.
void EnsureOpenSSLInitialized();
bool IsOpenSSLInitialized();

// Sets OpenSSL up once per process, with the FIPS provider when fipsMode is 1 or more. Returns 0
// when this call set OpenSSL up; for a later call 2 when nothing would differ (the configuration
// file unchanged and FIPS mode as asked), else 1, changing nothing in OpenSSL either way.
int InitializeOpenSSL(int fipsMode);
// Whether OpenSSL's default properties ask for FIPS implementations.
bool IsFipsModeEnabled();

// Frees what OpenSSL keeps for the calling thread (its error queue, its random generators); a thread
// that uses OpenSSL again gets them anew. A worker thread calls it when its job ends: it may then
// wait, idle, past the process's exit, when OpenSSL no longer frees a thread's state as it ends.
void ReleaseThreadOpenSSLState() noexcept;

// Calls ReleaseThreadOpenSSLState when it goes out of scope.
class ScopedThreadOpenSSLState {
 public:
  ScopedThreadOpenSSLState() = default;
  ScopedThreadOpenSSLState(const ScopedThreadOpenSSLState&) = delete;
  ScopedThreadOpenSSLState& operator=(const ScopedThreadOpenSSLState&) = delete;
  ~ScopedThreadOpenSSLState() { ReleaseThreadOpenSSLState(); }
};

// The folder of the FIPS module and its "fipsmodule.cnf", ending in a separator: from the
// environment entry QXL_LIBPATH when set and not empty, else the default folder when given, else
// the program's folder; then "FIPSModules/x86/". Text in the ANSI code page, as OpenSSL takes it.
std::string FipsModuleFolder(TextRange defaultFolder);

// A FIPS configuration file that cannot be found or rewritten.
class QXL_FIPS_fipsconfig_exception : public DebuggableException {
 public:
  explicit QXL_FIPS_fipsconfig_exception(std::string ansiMessage) : message_(std::move(ansiMessage)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  TextRange Text() const override { return StringRange(message_); }

 private:
  std::string message_;
};

// Keys of the FIPS section whose 0/1 value must be 1; every other 0/1 key of the section becomes 0.
using FipsKeySet = std::set<std::string, std::less<>>;
FipsKeySet FipsKeySetFor(int fipsMode);

// Enforces the FIPS section's switches for the mode in the configuration file at the path (or, when
// it cannot be opened, the one in the program's folder). Returns whether the content had to change;
// a changed file is replaced whole through a temporary file beside it.
bool CheckFipsConfigFile(const std::string& ansiPath, int fipsMode);
// The text with the switches of its "[fips_sect]" section set as the key set says; every line of
// the result ends in LF.
std::string RewriteFipsSection(std::string_view text, const FipsKeySet& keys);
// Loads the "fips" provider with the configuration file of the module folder (falling back to the
// program's folder).
OSSL_PROVIDER* LoadFipsProvider();

// The process-wide TLS cipher list. An empty text restores the default.
void SetTLSCipherList(TextRange utf8CipherList);
std::string TLSCipherList();
inline constexpr std::string_view kDefaultTLSCipherList = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1";
