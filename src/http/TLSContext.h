#pragma once

// The TLS choices of a request applied to each TLS context libcurl makes for the sender, and the
// system's own revocation check by OCSP over the server's certificate chain, with a process-wide
// cache of its results per server name.

#include <cstdint>
#include <map>
#include <mutex>

#include "signing/OpenSSLHandles.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class HttpRequestOptions;
typedef struct ssl_ctx_st SSL_CTX;

// OCSP certificate statuses; the check also gives kUnknown when it fails.
enum RevocationStatus : int { kRevocationGood = 0, kRevocationRevoked = 1, kRevocationUnknown = 2 };

class RevocationStatusCache {
 public:
  static RevocationStatusCache& Instance();

  // A good or revoked status stored less than `hours` ago; kRevocationUnknown otherwise (an
  // outdated entry goes). With hours 0 nothing is ever served and the name's entry goes.
  int Lookup(TextRange serverName);
  // An equal status keeps the time it was first stored.
  void Store(TextRange serverName, int status);
  void SetHours(int hours);
  int Hours();
  void ClearForTests();

 private:
  struct Entry {
    int status = -1;
    std::int64_t storedMicroseconds = 0;  // system clock
  };
  std::map<AutoUString<UTF8>, Entry> entries_;
  std::recursive_mutex lock_;
  int hours_ = 6;
};

// The libcurl SSL context callback's work: the certificate decision routine, the client
// certificate, trust-store additions, the protocol floor, renegotiation and the cipher lists.
// The options must outlive every connection made with the context.
void ConfigureTLSContext(SSL_CTX* context, const HttpRequestOptions& options);

// Asks the options' verifyCallback; 1 accepts, 0 rejects with X509_V_ERR_CERT_REJECTED.
int VerifyWithCustomCallback(X509_STORE_CTX* context, const HttpRequestOptions& options);
// Verifies the chain, then asks OCSP for every certificate but the root (or the cache); 1 accepts.
int CheckServerRevocation(X509_STORE_CTX* context, const HttpRequestOptions& options);
// The status of one certificate from its issuer's OCSP responder; failures raise ExceptionPL.
int QueryOCSP(X509* certificate, X509* issuer, stack_st_X509* chain, X509_STORE* trust, TextRange serverName,
              bool isIntermediate);
// The certificate of the context's trust store whose subject and issuer are both the name.
X509Ptr FindTrustedRoot(X509_STORE_CTX* context, X509_NAME* issuerName, TextRange serverName);
// text + " an intermediate certificate of " / " the server certificate of " + server + ".", and
// " Error: <...>." when OpenSSL has an error pending.
AutoUString<UTF8> DescribeRevocationTarget(TextRange text, TextRange serverName, bool isIntermediate);

inline constexpr const char* kSenderCipherList = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!PSK:!SRP";
inline constexpr const char* kSenderTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
    "TLS_AES_128_CCM_8_SHA256";
