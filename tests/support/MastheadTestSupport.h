#pragma once

// The masthead PKI of tools/make_masthead.py (its head lists the files), made once and shared by the
// test processes of one version of the script, and helpers that sign test mastheads with it.

#include <string>
#include <vector>

#include "signing/OpenSSLHandles.h"

class MastheadPKI {
 public:
  static const MastheadPKI& Instance();

  std::string Path(const std::string& base) const { return folder_ + "/" + base; }
  // "<base>.pem" and "<base>.key".
  X509Ptr Certificate(const std::string& base) const;
  PrivateKeyPtr Key(const std::string& base) const;
  std::string Der(const std::string& base) const;

 private:
  MastheadPKI();
  std::string folder_;
};

// What "make_masthead.py sign" is given. The PKI names are bases in the masthead PKI.
struct MastheadSpec {
  std::string signer;                     // signing certificate and key
  std::vector<std::string> chain = {};    // further certificates carried in the signature
  std::vector<std::string> headers = {};  // "Name: value"
  std::string operators = {};             // Operator-List text; no part when empty
  std::string description = {};           // description text; no part when empty
  std::vector<std::string> extraArguments = {};
};

// The headers that the site certificates of the PKI name, for each kind ("consumer", "enterprise",
// "action", "repository").
std::vector<std::string> SiteHeaders(const std::string& kind);
std::string SiteURL(const std::string& kind);

// Signs a masthead into the file.
void WriteMasthead(const MastheadSpec& spec, const std::string& path);
// The same into a temporary file; the bytes.
std::string MakeMasthead(const MastheadSpec& spec);
