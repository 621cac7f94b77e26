/*
 * Builds the values of Authorization headers that answer an HTTP authentication challenge, with
 * Bearer, Basic, Digest over MD5, or NTLM and Negotiate through GSS-API. ChooseAuthScheme walks
 * the challenge text and answers the first scheme it can handle, filling `value` and recording the
 * scheme in settings.lastScheme. Digest answers go through DigestAuthorization, which adds a
 * process-wide counter and client nonce before DigestAuthorizationWith hashes them. NTLM and
 * Negotiate answers go through SSPIAuthorization, which keeps a GssContextState in
 * settings.securityContext from the first leg to the last and releases it when the exchange ends
 * or fails.
 */
#include "http/HttpAuthentication.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/Numerals.h"
#include "http/SocketHttpClient.h"
#include "signing/CryptoRandom.h"
#include "http/HttpErrors.h"
#include "text/Codecs.h"

// The state of one NTLM or Negotiate exchange.
struct GssContextState {
  // The handles start as the library's empty values, so the destructor releases only those that
  // were actually filled in.
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;

  // Releases each handle that was set; the minor status is ignored because a destructor has no way
  // to report it.
  ~GssContextState() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    if (credentials != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credentials);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
  }
};

// The deleter of GssContextState is defined here, where the type is complete, so deleting a state
// runs the GSS releases above.
void GssContextDelete::operator()(GssContextState* state) const noexcept { delete state; }

namespace {

// Shared by every download worker: each answer takes the next value.
std::atomic<std::uint32_t> digestNonceCount{0};

// Checks the remaining length first, so a prefix longer than what is left is false and the
// comparison stays inside [at, end).
bool AuthStartsWithIgnoringCase(const char* at, const char* end, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return static_cast<std::size_t>(end - at) >= n && EqualsIgnoreCaseAscii(TextRange(at, at + n), CStringRange(prefix));
}

// Skips spaces and tabs only; returns end when the rest is all blank.
const char* AuthSkipBlanks(const char* at, const char* end) {
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
  return at;
}

// Returns the first CR or LF, or end when there is neither.
const char* AuthLineEnd(const char* at, const char* end) {
  while (at < end && *at != '\r' && *at != '\n') ++at;
  return at;
}

// Past the line end (CR, LF or CR LF) at `at`.
const char* AuthPastLineEnd(const char* at, const char* end) {
  // For example, "\r\n" and "\n" are both skipped whole, but "\n\r" is skipped only up to the CR.
  if (at < end && *at == '\r') ++at;
  if (at < end && *at == '\n') ++at;
  return at;
}

// Cut at the first CR or LF, then one leading and one trailing double quote removed.
std::string DigestClean(TextRange text) {
  // For example, "\"abc\"\r\nxyz" becomes abc, and a lone double quote becomes empty because b
  // reaches e after the first check.
  const char* b = text.begin();
  const char* e = AuthLineEnd(b, text.end());
  if (b < e && *b == '"') ++b;
  if (b < e && e[-1] == '"') --e;
  return std::string(b, e);
}

// Lowercase hex of the MD5 digest, two characters per byte, so a 16-byte digest gives 32
// characters.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Without MD5 (a FIPS provider refuses it) no Digest answer can be made.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    ERR_clear_error();
    throw Http_err_AuthenticationFailed();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0xA5 becomes "a5".
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string Hex8(std::uint32_t value) { return std::string(FormatHex32(value, 8).Range().View()); }

// Chosen once per process under call_once and reused by every Digest answer; the nonce count is
// what differs between answers.
const std::string& DigestClientNonce() {
  static std::once_flag once;
  static std::string cnonce;
  std::call_once(once, [] { cnonce = Hex8(RandomBelow(2147483647u)); });
  return cnonce;
}

std::string AsString(TextRange r) { return std::string(r.View()); }

// Mechanism identifiers handed both to credential acquisition and to context initiation; `ntlm`
// picks the same one for both calls.
gss_OID_desc kNtlmMechanism = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kSpnegoMechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// The first leg: credentials from the user, domain and password.
bool GssBegin(GssContextState& state, bool ntlm, TextRange user, TextRange password, TextRange domain) {
  OM_uint32 minor = 0;
  std::string principal = AsString(user);
  if (!domain.empty()) principal = ntlm ? AsString(domain) + "\\" + principal : principal + "@" + AsString(domain);
  gss_buffer_desc nameBuffer{principal.size(), principal.data()};
  gss_name_t name = GSS_C_NO_NAME;
  // A name the library refuses returns false before any credentials exist, so state.credentials
  // stays empty.
  if (GSS_ERROR(gss_import_name(&minor, &nameBuffer, GSS_C_NT_USER_NAME, &name))) return false;
  std::string secret = AsString(password);
  gss_buffer_desc passwordBuffer{secret.size(), secret.data()};
  gss_OID_set_desc mechanisms{1, ntlm ? &kNtlmMechanism : &kSpnegoMechanism};
  const OM_uint32 major = gss_acquire_cred_with_password(&minor, name, &passwordBuffer, GSS_C_INDEFINITE,
                                                         &mechanisms, GSS_C_INITIATE, &state.credentials, nullptr,
                                                         nullptr);
  // The name is released and the password copy overwritten whether or not acquisition succeeded.
  gss_release_name(&minor, &name);
  std::fill(secret.begin(), secret.end(), '\0');
  return !GSS_ERROR(major);
}

}  // namespace

// For user "a" and password "b", the pair "a:b" encodes to "YTpi", giving "Basic YTpi"; the pair
// is overwritten once it is encoded.
std::string BasicAuthorization(TextRange user, TextRange password) {
  std::string pair = AsString(user) + ":" + AsString(password);
  std::string value = "Basic " + Base64EncodeRange(pair.data(), pair.data() + pair.size());
  std::fill(pair.begin(), pair.end(), '\0');
  return value;
}

std::string DigestAuthorizationWith(TextRange method, TextRange uri, TextRange realm, TextRange nonce, TextRange qop,
                                    TextRange algorithm, TextRange opaque, TextRange user, TextRange password,
                                    TextRange nc, TextRange cnonce) {
  // Every challenge field is cleaned of line ends and quotes; nc and cnonce are used exactly as
  // passed in.
  const std::string m = DigestClean(method);
  std::string u = DigestClean(uri);
  // The query is neither hashed nor sent.
  if (const std::size_t q = u.find('?'); q != std::string::npos) u.resize(q);
  const std::string r = DigestClean(realm);
  const std::string n = DigestClean(nonce);
  const std::string qp = DigestClean(qop);
  const std::string alg = DigestClean(algorithm);
  const std::string op = DigestClean(opaque);
  const std::string usr = DigestClean(user);
  const std::string ncText = AsString(nc);
  const std::string cn = AsString(cnonce);

  std::string ha1 = Md5Hex(usr + ":" + r + ":" + DigestClean(password));
  // For MD5-sess, HA1 is hashed again together with the server nonce and the client nonce.
  if (AuthStartsWithIgnoringCase(alg.data(), alg.data() + alg.size(), "MD5-sess")) {
    ha1 = Md5Hex(ha1 + ":" + n + ":" + cn);
  }
  std::string ha2;
  if (AuthStartsWithIgnoringCase(qp.data(), qp.data() + qp.size(), "auth-int")) {
    ha2 = Md5Hex(m + ":" + u + ":" + Md5Hex(std::string()));  // this client sends no request body
  } else {
    ha2 = Md5Hex(m + ":" + u);
  }
  // With a qop the answer also covers nc, cnonce and qop; without one it is MD5 of HA1, nonce and
  // HA2 alone.
  const std::string response =
      qp.empty() ? Md5Hex(ha1 + ":" + n + ":" + ha2) : Md5Hex(ha1 + ":" + n + ":" + ncText + ":" + cn + ":" + qp + ":" + ha2);

  // Each value is quoted except nc; the optional fields appear only when the challenge supplied
  // them.
  std::string value = "Digest username=\"" + usr + "\", realm=\"" + r + "\", uri=\"" + u + "\", nonce=\"" + n + "\"";
  if (!qp.empty()) value += ", qop=\"" + qp + "\", nc=" + ncText + ", cnonce=\"" + cn + "\"";
  if (!alg.empty()) value += ", algorithm=\"" + alg + "\"";
  if (!op.empty()) value += ", opaque=\"" + op + "\"";
  value += ", response=\"" + response + "\"";
  return value;
}

std::string DigestAuthorization(TextRange method, TextRange uri, TextRange realm, TextRange nonce, TextRange qop,
                                TextRange algorithm, TextRange opaque, TextRange user, TextRange password) {
  // fetch_add returns the value before the increment, so the first answer sends nc 1; relaxed
  // order is enough because only distinct values matter.
  const std::string nc = Hex8(digestNonceCount.fetch_add(1, std::memory_order_relaxed) + 1);
  const std::string& cnonce = DigestClientNonce();
  return DigestAuthorizationWith(method, uri, realm, nonce, qop, algorithm, opaque, user, password, ViewRange(nc),
                                 ViewRange(cnonce));
}

// Resetting the pointer runs the deleter and so the GssContextState destructor.
void ReleaseSecurityContext(DownloadConnectionSettings& settings) { settings.securityContext.reset(); }

// An empty token starts a new exchange and replaces any earlier context. A non-empty token
// continues the current exchange and returns empty when there is no context or the token is not
// Base64.
std::string SSPIAuthorization(DownloadConnectionSettings& settings, TextRange package, TextRange token,
                              TextRange user, TextRange password, TextRange domain) {
  const bool ntlm = AuthStartsWithIgnoringCase(package.begin(), package.end(), "NTLM");
  OM_uint32 minor = 0;
  gss_buffer_desc input{0, nullptr};
  ByteVector decoded;
  if (token.empty()) {
    settings.securityContext.reset(new GssContextState());
    GssContextState& fresh = *settings.securityContext;
    if (!settings.authenticationHost.IsEmpty()) {
      std::string service = "HTTP@" + std::string(settings.authenticationHost.View());
      gss_buffer_desc serviceBuffer{service.size(), service.data()};
      // When the service name is refused the target is set back to empty, so the destructor does
      // not release it and initiation goes ahead without a target.
      if (GSS_ERROR(gss_import_name(&minor, &serviceBuffer, GSS_C_NT_HOSTBASED_SERVICE, &fresh.target))) {
        fresh.target = GSS_C_NO_NAME;
      }
    }
    if (!GssBegin(fresh, ntlm, user, password, domain)) {
      ReleaseSecurityContext(settings);
      return std::string();
    }
  } else {
    if (!settings.securityContext) return std::string();
    try {
      decoded = Base64DecodeRange(token);
    } catch (...) {
      ReleaseSecurityContext(settings);
      return std::string();
    }
    input.length = decoded.size();
    input.value = decoded.data();
  }
  GssContextState& state = *settings.securityContext;
  gss_buffer_desc output{0, nullptr};
  const OM_uint32 major = gss_init_sec_context(
      &minor, state.credentials, &state.context, state.target, ntlm ? &kNtlmMechanism : &kSpnegoMechanism,
      GSS_C_DELEG_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG, GSS_C_INDEFINITE,
      GSS_C_NO_CHANNEL_BINDINGS, token.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output, nullptr, nullptr);
  std::string value;
  // A leg that succeeds without producing an output token gives an empty value.
  if (!GSS_ERROR(major) && output.length > 0) {
    const char* bytes = static_cast<const char*>(output.value);
    value = AsString(package) + " " + Base64EncodeRange(bytes, bytes + output.length);
  }
  if (output.value != nullptr) gss_release_buffer(&minor, &output);
  // The exchange ends with the last leg or a failure.
  if (GSS_ERROR(major) || (major & GSS_S_CONTINUE_NEEDED) == 0) ReleaseSecurityContext(settings);
  return value;
}

bool ChooseAuthScheme(DownloadConnectionSettings& settings, TextRange method, TextRange challenge, TextRange path,
                      bool firstAnswer, int code, bool plainHttp, std::string& value) {
  // lastScheme stays "Not supported" unless a scheme is recognized below, and
  // reuseProxyAuthorization stays false unless a Basic challenge is seen.
  settings.lastScheme = AutoUString<UTF8>(LiteralRange("Not supported"));
  settings.reuseProxyAuthorization = false;
  if (challenge.empty()) return false;
  // Code 401 takes the server credentials with no domain; any other code, such as 407, takes the
  // proxy credentials and proxy domain.
  const TextRange user = code == 401 ? settings.serverUser.Range_() : settings.proxyUser.Range_();
  const TextRange password = code == 401 ? settings.serverPassword.Range_() : settings.proxyPassword.Range_();
  const TextRange domain = code == 401 ? TextRange() : settings.proxyDomain.Range_();
  const char* end = challenge.end();
  const char* at = challenge.begin();
  // At each position the known scheme names are tried; on unknown text the scan moves forward one
  // character at a time.
  while (at < end) {
    at = AuthSkipBlanks(at, end);
    if (at >= end) break;
    if (AuthStartsWithIgnoringCase(at, end, "bearer")) {
      settings.lastScheme = AutoUString<UTF8>(LiteralRange("bearer"));
      // Bearer ends the search either way, so an empty token returns false without trying any
      // later scheme.
      if (settings.bearerToken.IsEmpty()) return false;
      value = "Bearer " + std::string(settings.bearerToken.View());
      return true;
    }
    if (AuthStartsWithIgnoringCase(at, end, "basic")) {
      settings.reuseProxyAuthorization = true;
      // Basic shows the password to anyone on the way: over plain HTTP only a proxy gets it.
      if (!firstAnswer || settings.noBasicAuth || (plainHttp && code == 401)) {
        at = AuthPastLineEnd(AuthLineEnd(at, end), end);
        continue;
      }
      settings.lastScheme = AutoUString<UTF8>(LiteralRange("basic"));
      // Missing credentials end the whole search with false rather than moving on to another
      // scheme.
      if (user.empty() || password.empty()) return false;
      value = BasicAuthorization(user, password);
      return true;
    }
    const bool negotiate = AuthStartsWithIgnoringCase(at, end, "Negotiate");
    if (negotiate || AuthStartsWithIgnoringCase(at, end, "NTLM")) {
      const char* name = negotiate ? "Negotiate" : "NTLM";
      settings.lastScheme = AutoUString<UTF8>(CStringRange(name));
      // The token is the rest of the line after the scheme name, trimmed; an empty token starts a
      // new exchange.
      const char* tokenBegin = AuthSkipBlanks(at + std::strlen(name), end);
      const char* tokenEnd = AuthLineEnd(tokenBegin, end);
      while (tokenEnd > tokenBegin && (tokenEnd[-1] == ' ' || tokenEnd[-1] == '\t')) --tokenEnd;
      if (user.empty() || password.empty()) return false;
      value = SSPIAuthorization(settings, CStringRange(name), TextRange(tokenBegin, tokenEnd), user, password, domain);
      // Without a mechanism, a ticket or usable credentials there is nothing to send.
      return !value.empty();
    }
    if (AuthStartsWithIgnoringCase(at, end, "digest")) {
      if (!firstAnswer) {
        at = AuthPastLineEnd(AuthLineEnd(at, end), end);
        continue;
      }
      settings.lastScheme = AutoUString<UTF8>(LiteralRange("digest"));
      const char* lineEnd = AuthLineEnd(at, end);
      // Skips the six letters of "digest".
      const char* p = at + 6;
      TextRange realm, qop, nonce, opaque, algorithm;
      // Items are split at commas and values keep their quotes until DigestClean removes them, so
      // `realm="x", nonce="n"` gives realm `"x"` and nonce `"n"`.
      while (p < lineEnd) {
        p = AuthSkipBlanks(p, lineEnd);
        const char* itemEnd = p;
        while (itemEnd < lineEnd && *itemEnd != ',') ++itemEnd;
        struct {
          const char* name;
          TextRange* target;
        } const kParams[] = {{"realm=", &realm}, {"qop=", &qop}, {"nonce=", &nonce}, {"opaque=", &opaque},
                             {"algorithm=", &algorithm}};
        for (const auto& param : kParams) {
          if (AuthStartsWithIgnoringCase(p, itemEnd, param.name)) {
            *param.target = TextRange(p + std::strlen(param.name), itemEnd);
            break;
          }
        }
        // Moves past the comma, or stops at the line end after the last item.
        p = itemEnd < lineEnd ? itemEnd + 1 : lineEnd;
      }
      if (user.empty() || password.empty()) return false;
      // The request path is what gets hashed and sent as uri.
      value = DigestAuthorization(method, path, realm, nonce, qop, algorithm, opaque, user, password);
      return true;
    }
    ++at;
  }
  return false;
}
