/*
 * Applies a request's TLS options to an OpenSSL context. When directOCSP is set, it replaces the
 * library's certificate verification with a routine that verifies the chain and then asks OCSP
 * about each certificate that has an issuer in the chain. ConfigureTLSContext installs
 * TlsCertificateDecision with the options as its argument. CheckServerRevocation first consults
 * RevocationStatusCache, a process-wide map from server name to status under one mutex. Only on a
 * miss does it build a leaf-to-root chain, run QueryOCSP on each adjacent pair and store the
 * outcome. Any failure raised during that chain walk becomes an unknown status, which rejects the
 * certificate.
 */
#include "http/TLSContext.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "foundation/DateTime.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Exception.h"
#include "foundation/Format.h"
#include "http/HttpRequestOptions.h"
#include "platform/Logging.h"
#include "signing/X509Certificates.h"
#include "signing/X509Stores.h"

namespace {

// The OCSP exchange runs inside the TLS handshake on the transfer's thread; a responder that never
// answers must not hold the transfer for ever.
constexpr int kOcspTimeoutSeconds = 30;

void TlsLog(const char* level, TextRange text) {
  if (IsLogLevelEnabled(CStringRange(level))) LogStatement(CStringRange(level)) << text;
}

void TlsLog(const char* level, const std::string& text) { TlsLog(level, StringRange(text)); }

std::string TlsString(TextRange text) { return std::string(text.begin(), text.end()); }

// Equal issuer and subject names are how this code recognises a self-signed certificate.
bool TlsSameName(X509_NAME* a, X509_NAME* b) { return X509_NAME_cmp(a, b) == 0; }

struct OcspRequestFree {
  void operator()(OCSP_REQUEST* p) const noexcept { OCSP_REQUEST_free(p); }
};
struct OcspResponseFree {
  void operator()(OCSP_RESPONSE* p) const noexcept { OCSP_RESPONSE_free(p); }
};
struct OcspBasicFree {
  void operator()(OCSP_BASICRESP* p) const noexcept { OCSP_BASICRESP_free(p); }
};
struct OcspCertIdFree {
  void operator()(OCSP_CERTID* p) const noexcept { OCSP_CERTID_free(p); }
};
struct OcspStringStackFree {
  void operator()(STACK_OF(OPENSSL_STRING)* p) const noexcept { X509_email_free(p); }
};
struct OcspConfValuesFree {
  void operator()(STACK_OF(CONF_VALUE)* p) const noexcept { sk_CONF_VALUE_pop_free(p, X509V3_conf_free); }
};
struct OcspCharFree {
  void operator()(char* p) const noexcept { OPENSSL_free(p); }
};
using OcspText = std::unique_ptr<char, OcspCharFree>;

// Throws ExceptionPL with DescribeRevocationTarget's text; being noreturn lets callers go on
// without an else after a failed check.
[[noreturn]] void RaiseRevocation(const char* text, X509* /*certificate*/, TextRange server, bool isIntermediate) {
  throw ExceptionPL(DescribeRevocationTarget(CStringRange(text), server, isIntermediate));
}

// Receives the options pointer registered in ConfigureTLSContext; with directOCSP the custom
// callback is asked only after the revocation check accepts.
int TlsCertificateDecision(X509_STORE_CTX* context, void* arg) {
  const auto* options = static_cast<const HttpRequestOptions*>(arg);
  if (options->directOCSP) return CheckServerRevocation(context, *options);
  return VerifyWithCustomCallback(context, *options);
}

}  // namespace

RevocationStatusCache& RevocationStatusCache::Instance() {
  static RevocationStatusCache cache;
  return cache;
}

int RevocationStatusCache::Lookup(TextRange serverName) {
  std::lock_guard guard(lock_);
  const AutoUString<UTF8> key(serverName);
  // Hours 0 disables the cache: each lookup also drops the name's entry, so a later change of
  // hours finds nothing old.
  if (hours_ == 0) {
    entries_.erase(key);
    return kRevocationUnknown;
  }
  const auto found = entries_.find(key);
  if (found == entries_.end()) return kRevocationUnknown;
  // Age and lifetime are both in microseconds: 6 hours allow 21,600,000,000.
  const std::int64_t age = CurrentTimeMicroseconds() - found->second.storedMicroseconds;
  // A stored unknown comes back as kRevocationUnknown too, so the caller treats it like a miss and
  // checks again; the default status -1 is never served.
  if (age < static_cast<std::int64_t>(hours_) * 3600000000LL && found->second.status >= 0) {
    return found->second.status;
  }
  entries_.erase(found);
  return kRevocationUnknown;
}

void RevocationStatusCache::Store(TextRange serverName, int status) {
  std::lock_guard guard(lock_);
  // operator[] inserts a new name with status -1, which differs from every status the check
  // produces, so a new entry always gets its time.
  Entry& entry = entries_[AutoUString<UTF8>(serverName)];
  if (entry.status != status) {
    entry.status = status;
    entry.storedMicroseconds = CurrentTimeMicroseconds();
  }
}

void RevocationStatusCache::SetHours(int hours) {
  std::lock_guard guard(lock_);
  hours_ = hours;
}

int RevocationStatusCache::Hours() {
  std::lock_guard guard(lock_);
  return hours_;
}

void RevocationStatusCache::ClearForTests() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

void ConfigureTLSContext(SSL_CTX* context, const HttpRequestOptions& options) {
  // The const is cast away only to fit the void* argument; TlsCertificateDecision reads the
  // options back as const.
  if (options.directOCSP || options.verifyCallback != nullptr) {
    SSL_CTX_set_cert_verify_callback(context, &TlsCertificateDecision, const_cast<HttpRequestOptions*>(&options));
  }
  // A client certificate is set only together with its key.
  if (options.clientCertificate != nullptr && options.clientKey != nullptr) {
    SSL_CTX_use_certificate(context, options.clientCertificate);
    SSL_CTX_use_PrivateKey(context, options.clientKey);
    if (options.extraChainCertificate != nullptr) {
      // The context takes over the copy only when adding succeeds; otherwise the copy stays with
      // extra.
      X509Ptr extra = DuplicateX509(options.extraChainCertificate);
      if (SSL_CTX_add_extra_chain_cert(context, extra.get()) == 1) extra.release();  // the context owns it now
    }
  }
  if (options.extraTrustedCertificate != nullptr || options.strictX509) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (options.extraTrustedCertificate != nullptr) AddCertificateToStore(store, options.extraTrustedCertificate);
    if (options.strictX509) X509_STORE_set_flags(store, X509_V_FLAG_X509_STRICT);
  }
  // Without requireTls13 the floor is TLS 1.2, and legacy renegotiation can be allowed only on
  // that path.
  if (options.requireTls13) {
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (options.allowUnsafeLegacyRenegotiation) SSL_CTX_set_options(context, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  }
  // The first list governs cipher choice up to TLS 1.2, the second the TLS 1.3 suites.
  SSL_CTX_set_cipher_list(context, kSenderCipherList);
  SSL_CTX_set_ciphersuites(context, kSenderTls13Suites);
  // With keepSocket, a peer closing without close_notify reads as an ordinary end of data instead
  // of an error.
  if (options.keepSocket) SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

int VerifyWithCustomCallback(X509_STORE_CTX* context, const HttpRequestOptions& options) {
  bool accepted = false;
  try {
    // A missing callback, or one that throws, counts as a rejection.
    accepted = options.verifyCallback != nullptr && options.verifyCallback(context, options.verifyCallbackData);
  } catch (...) {
    accepted = false;
  }
  if (accepted) return 1;
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
  return 0;
}

int CheckServerRevocation(X509_STORE_CTX* context, const HttpRequestOptions& options) {
  const TextRange server = options.serverName.Range_();
  // The callback stands in for the library's chain verification, which would otherwise not run at
  // all: a chain that does not verify is refused before revocation is looked at.
  if (X509_verify_cert(context) <= 0) return 0;

  // The cache is keyed by server name alone, so one answer covers every connection to that name
  // for the cache's hours.
  int status = RevocationStatusCache::Instance().Lookup(server);
  if (status == kRevocationUnknown) {
    X509Ptr leaf = DuplicateX509(X509_STORE_CTX_get0_cert(context));
    // A self-signed leaf has no issuer to ask, so it is taken as not revoked.
    if (TlsSameName(X509_get_issuer_name(leaf.get()), X509_get_subject_name(leaf.get()))) {
      status = kRevocationGood;
      TlsLog("debug", "Found self-signed certificate on HTTP server " + TlsString(server) +
                          "; considering as not revoked.");
    } else {
      try {
        // This store holds the presented certificates except the leaf, plus the root found below;
        // OCSP responses are verified against it.
        const X509StorePtr trust = NewX509Store();
        STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
        if (untrusted == nullptr) RaiseRevocation("Unable to get the untrusted chain from", leaf.get(), server, false);
        X509StackPtr chain(sk_X509_new_null());
        if (!chain) RaiseRevocation("Unable to allocate a new chain for", leaf.get(), server, false);
        auto append = [&](X509* certificate) { PushX509(chain.get(), DuplicateX509(certificate).get()); };
        const int count = sk_X509_num(untrusted);
        // The chain always starts with the leaf: it is prepended when the presented list is empty
        // or starts with another certificate.
        if (count == 0 || X509_cmp(sk_X509_value(untrusted, 0), leaf.get()) != 0) append(leaf.get());
        for (int i = 0; i < count; ++i) {
          X509* certificate = sk_X509_value(untrusted, i);
          if (X509_cmp(certificate, leaf.get()) != 0) AddCertificateToStore(trust.get(), certificate);
          append(certificate);
          // When the last presented certificate is not self-signed, its root comes from the
          // context's store: presented [leaf, inter] gives [leaf, inter, root], queried as (leaf,
          // inter) then (inter, root).
          if (i == count - 1 &&
              !TlsSameName(X509_get_issuer_name(certificate), X509_get_subject_name(certificate))) {
            X509Ptr root = FindTrustedRoot(context, X509_get_issuer_name(certificate), server);
            append(root.get());
            AddCertificateToStore(trust.get(), root.get());
          }
        }
        // Fewer than two certificates leave no issuer to query.
        if (sk_X509_num(chain.get()) < 2) throw ExceptionPL(Format1("Invalid certificate chain for {s}", server));
        bool isIntermediate = false;
        status = kRevocationGood;
        // Each pass checks the front certificate against the next one, and the first status that
        // is not good ends the walk.
        while (sk_X509_num(chain.get()) >= 2) {
          X509* certificate = sk_X509_value(chain.get(), 0);
          X509* issuer = sk_X509_value(chain.get(), 1);
          // Without an Authority Information Access extension there is no responder to ask, and
          // the certificate is taken as not revoked.
          if (X509_get_ext_by_NID(certificate, NID_info_access, -1) >= 0) {
            status = QueryOCSP(certificate, issuer, chain.get(), trust.get(), server, isIntermediate);
          } else {
            status = kRevocationGood;
            TlsLog("debug", std::string("No Authority Information Access extension defined in ") +
                                (isIntermediate ? "an intermediate" : "the server") + " certificate of HTTP server " +
                                TlsString(server) + "; considering as not revoked.");
          }
          // Shifting drops the checked certificate, freed with removed at the end of the pass, and
          // makes its issuer the next front.
          X509Ptr removed(sk_X509_shift(chain.get()));
          if (status != kRevocationGood) {
            if (IsLogLevelEnabled(LiteralRange("critical"))) {
              LogStatement(LiteralRange("critical"))
                  << DescribeRevocationTarget(status == kRevocationRevoked ? LiteralRange("Got revoked status for")
                                                                           : LiteralRange("Got unknown revocation status for"),
                                              server, isIntermediate);
            }
            break;
          }
          isIntermediate = true;
        }
      } catch (...) {
        if (IsLogLevelEnabled(LiteralRange("critical"))) {
          LogStatement(LiteralRange("critical")) << "Error checking for revocation: " << DescribeCurrentException();
        }
        // Any raised failure, such as no answer in time or an unverifiable response, ends as
        // unknown, which rejects the certificate below.
        status = kRevocationUnknown;
      }
    }
    RevocationStatusCache::Instance().Store(server, status);
    // What the OCSP work left in the error queue would make the failed handshake read as a
    // connection error instead of a verification failure.
    ERR_clear_error();
  }

  if (status == kRevocationGood) {
    TlsLog("debug", "Certificate of HTTP server " + TlsString(server) + " is not revoked.");
    // Without a custom callback the revocation result alone decides.
    if (options.verifyCallback == nullptr) return 1;
    return VerifyWithCustomCallback(context, options);
  }
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
  return 0;
}

X509Ptr FindTrustedRoot(X509_STORE_CTX* context, X509_NAME* issuerName, TextRange serverName) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  // A null store and a failed copy both end in the same raise.
  X509StackPtr all(store != nullptr ? X509_STORE_get1_all_certs(store) : nullptr);
  if (!all) throw ExceptionPL(Format1("Unable to get all certificates for server {server}", serverName));
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    X509* candidate = sk_X509_value(all.get(), i);
    // A root is self-issued: both its subject and its issuer equal the name sought.
    if (TlsSameName(X509_get_subject_name(candidate), issuerName) &&
        TlsSameName(X509_get_issuer_name(candidate), issuerName)) {
      return DuplicateX509(candidate);
    }
  }
  throw ExceptionPL(Format1("Unable to get root CA in all certificates for server {server}", serverName));
}

int QueryOCSP(X509* certificate, X509* issuer, stack_st_X509* chain, X509_STORE* trust, TextRange serverName,
              bool isIntermediate) {
  const std::unique_ptr<STACK_OF(OPENSSL_STRING), OcspStringStackFree> urls(X509_get1_ocsp(certificate));
  if (!urls || sk_OPENSSL_STRING_num(urls.get()) == 0) {
    RaiseRevocation("Unable to get the OCSP URL from", certificate, serverName, isIntermediate);
  }
  // Of several responder URLs, the last is used.
  const char* url = sk_OPENSSL_STRING_value(urls.get(), sk_OPENSSL_STRING_num(urls.get()) - 1);
  char* rawHost = nullptr;
  char* rawPort = nullptr;
  char* rawPath = nullptr;
  int ssl = 0;
  if (OSSL_HTTP_parse_url(url, &ssl, nullptr, &rawHost, &rawPort, nullptr, &rawPath, nullptr, nullptr) != 1) {
    const std::string text = std::string("Unable to parse the OCSP responder URL <") + url + "> from";
    RaiseRevocation(text.c_str(), certificate, serverName, isIntermediate);
  }
  // The three parsed strings were allocated by OpenSSL and are freed here with OPENSSL_free.
  const OcspText host(rawHost), port(rawPort), path(rawPath);

  // The cert ID names the certificate by SHA-1 hashes of its issuer's name and key plus its serial
  // number.
  std::unique_ptr<OCSP_CERTID, OcspCertIdFree> id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
  if (!id) RaiseRevocation("Unable to get the certID from", certificate, serverName, isIntermediate);
  const std::unique_ptr<OCSP_REQUEST, OcspRequestFree> request(OCSP_REQUEST_new());
  if (!request || OCSP_request_add0_id(request.get(), id.get()) == nullptr) {
    RaiseRevocation("Unable to add certID to OCSP request for", certificate, serverName, isIntermediate);
  }
  // After add0 the request frees the ID; the raw pointer stays valid while request lives and finds
  // this certificate's status in the response.
  OCSP_CERTID* requestId = id.release();  // the request owns it now

  std::unique_ptr<STACK_OF(CONF_VALUE), OcspConfValuesFree> headers(sk_CONF_VALUE_new_null());
  STACK_OF(CONF_VALUE)* headerList = headers.get();
  X509V3_add_value("Accept", "application/ocsp-response", &headerList);
  X509V3_add_value("Host", host.get(), &headerList);
  // X509V3_add_value may replace the stack pointer, so ownership moves to whatever headerList
  // holds now.
  headers.release();
  headers.reset(headerList);
  // The DER-encoded request is written into a memory BIO that becomes the POST body.
  BioPtr body(BIO_new(BIO_s_mem()));
  std::unique_ptr<OCSP_RESPONSE, OcspResponseFree> response;
  if (body && i2d_OCSP_REQUEST_bio(body.get(), request.get()) == 1) {
    // The exchange is plain HTTP whatever the responder URL's scheme says.
    BioPtr answer(OSSL_HTTP_transfer(nullptr, host.get(), port.get(), path.get(), 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, 0, headers.get(), "application/ocsp-request",
                                     body.get(), "application/ocsp-response", 1, 0, kOcspTimeoutSeconds, 0));
    // A missing or undecodable answer leaves response null and raises below.
    if (answer) response.reset(d2i_OCSP_RESPONSE_bio(answer.get(), nullptr));
  }
  if (!response) RaiseRevocation("Unable to get the OCSP response for", certificate, serverName, isIntermediate);
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    RaiseRevocation("The OCSP response status is not OK for", certificate, serverName, isIntermediate);
  }
  const std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(response.get()));
  if (!basic) RaiseRevocation("Got NULL basic OCSP response for", certificate, serverName, isIntermediate);
  // The response's signer must verify against the trust store, with the chain offered as extra
  // signer candidates.
  if (OCSP_basic_verify(basic.get(), chain, trust, 0) <= 0) {
    RaiseRevocation("OCSP response verify failed for", certificate, serverName, isIntermediate);
  }
  int reason = 0;
  int status = -1;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  // Only the entry for this request's cert ID counts; thisUpdate and nextUpdate feed the validity
  // check.
  if (OCSP_resp_find_status(basic.get(), requestId, &status, &reason, nullptr, &thisUpdate, &nextUpdate) != 1) {
    RaiseRevocation("Unable to get the status in the OCSP response for", certificate, serverName, isIntermediate);
  }
  // A stale or future answer (replayed or forged in time) says nothing about the certificate now;
  // five minutes allow for clock skew.
  if (OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) != 1) {
    RaiseRevocation("The OCSP response is outside its validity period for", certificate, serverName,
                    isIntermediate);
  }
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
      return kRevocationGood;
    case V_OCSP_CERTSTATUS_REVOKED:
      return kRevocationRevoked;
    // Any other status, including OCSP's own unknown, maps to kRevocationUnknown.
    default:
      return kRevocationUnknown;
  }
}

AutoUString<UTF8> DescribeRevocationTarget(TextRange text, TextRange serverName, bool isIntermediate) {
  AutoUString<UTF8> result(text);
  result.Append(isIntermediate ? LiteralRange(" an intermediate certificate of ") : LiteralRange(" the server certificate of "));
  result.Append(serverName);
  result.Append('.');
  // ERR_peek_error leaves the error queued, so later messages and the final ERR_clear_error still
  // see it.
  if (const unsigned long error = ERR_peek_error(); error != 0) {
    // ERR_error_string_n truncates to the buffer, so 256 bytes bound the appended text.
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    result.Append(LiteralRange(" Error: <"));
    result.Append(CStringRange(buffer));
    result.Append(LiteralRange(">."));
  }
  return result;
}
