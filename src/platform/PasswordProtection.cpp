#include "platform/PasswordProtection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/SysCalls.h"
#include "platform/WindowsError.h"
#include "text/Codecs.h"

namespace {

constexpr std::size_t kSealKeySize = 32;
constexpr std::size_t kSealNonceSize = 12;
constexpr std::size_t kSealTagSize = 16;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kAccessDeniedCode = 5;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes the key when it goes out of scope, so it lingers in no freed memory.
struct SealKey {
  unsigned char bytes[kSealKeySize];
  ~SealKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// False when there is no key file. A key file that exists but cannot be read raises: a new key in
// its place would make everything sealed with the old one unreadable.
bool ReadSealKey(const std::string& path, SealKey& key) {
  // Non-blocking, so that a pipe in the key's place cannot hang the open.
  const ScopedDescriptor file(
      RetryOnEintr([&] { return SysCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0); }));
  if (file.Get() < 0) {
    if (errno == ENOENT) return false;
    throw Windows::Error(errno == EACCES || errno == EPERM ? kAccessDeniedCode
                                                           : FileErrorCodeOf(errno, FileCallContext::Read, path.c_str()));
  }
  struct stat st;
  if (SysCalls().fstat(file.Get(), &st) != 0) throw Windows::Error(FileErrorCodeOf(errno, FileCallContext::Read, path.c_str()));
  // Exactly one key, in a regular file; anything else is not a key file of ours.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSealKeySize)) throw MachineKeyNotAKey();
  std::size_t got = 0;
  while (got < kSealKeySize) {
    const ssize_t n = RetryOnEintr([&] {
      return SysCalls().pread(file.Get(), key.bytes + got, kSealKeySize - got, static_cast<off_t>(got));
    });
    if (n < 0) throw Windows::Error(FileErrorCodeOf(errno, FileCallContext::Read, path.c_str()));
    if (n == 0) throw MachineKeyNotAKey();  // cut short while being read
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the key file once; a second process racing here ends up reading the first one's key. The
// key file appears whole or not at all, and a failed attempt leaves no temporary file.
void CreateSealKey(const std::string& path, SealKey& key) {
  if (RAND_bytes(key.bytes, kSealKeySize) != 1) throw Windows::Error(kInvalidData);
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  SysCalls().mkdir(folder.c_str(), 0700);
  std::string temp = folder + "/.machine-key.XXXXXX";
  ScopedDescriptor file(SysCalls().mkstemps(temp.data(), 0));  // mode 0600
  if (file.Get() < 0) throw Windows::Error(kAccessDeniedCode);
  std::size_t done = 0;
  int err = 0;
  while (done < kSealKeySize && err == 0) {
    const ssize_t n = RetryOnEintr([&] {
      return SysCalls().pwrite(file.Get(), key.bytes + done, kSealKeySize - done, static_cast<off_t>(done));
    });
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (err == 0 && SysCalls().fsync(file.Get()) != 0) err = errno;
  if (file.Close() != 0 && err == 0) err = errno;
  // Moved into place only where no key is yet: never over another process's key.
  if (err == 0 && SysCalls().renameNoReplace(temp.c_str(), path.c_str()) == 0) return;
  const int moveErr = err == 0 ? errno : 0;
  SysCalls().unlink(temp.c_str());
  if (moveErr == EEXIST && ReadSealKey(path, key)) return;
  const int failure = err != 0 ? err : moveErr;
  throw Windows::Error(failure == ENOSPC || failure == EDQUOT ? 112u : kAccessDeniedCode);
}

void LoadSealKey(SealKey& key, bool createIfMissing) {
  const std::string path = MachineKeyFile();
  if (ReadSealKey(path, key)) return;
  if (!createIfMissing) throw Windows::Error(kInvalidData);  // nothing sealed here can be opened
  CreateSealKey(path, key);
}

const unsigned char* Bytes(TextRange r) { return reinterpret_cast<const unsigned char*>(r.begin()); }

}  // namespace

std::string MachineKeyFile() {
  const char* env = std::getenv("OSTREL_MACHINE_KEY");
  return env && *env ? env : "/etc/ostrel/machine.key";
}

std::vector<unsigned char> ProtectData(TextRange bytes, TextRange16, const std::vector<unsigned char>* entropy,
                                       std::uint32_t) {
  SealKey key;
  LoadSealKey(key, true);
  std::vector<unsigned char> out(kSealNonceSize + bytes.size() + kSealTagSize);
  if (RAND_bytes(out.data(), kSealNonceSize) != 1) throw Windows::Error(kInvalidData);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, out.data()) == 1;
  if (ok && entropy && !entropy->empty())
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy->data(), static_cast<int>(entropy->size())) == 1;
  if (ok && !bytes.empty())
    ok = EVP_EncryptUpdate(ctx.get(), out.data() + kSealNonceSize, &len, Bytes(bytes), static_cast<int>(bytes.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kSealNonceSize + bytes.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize,
                                 out.data() + kSealNonceSize + bytes.size()) == 1;
  if (!ok) throw Windows::Error(kInvalidData);
  return out;
}

std::vector<unsigned char> UnprotectData(TextRange bytes, const std::vector<unsigned char>* entropy, std::uint32_t) {
  if (bytes.size() < kSealNonceSize + kSealTagSize) throw Windows::Error(kInvalidData);
  SealKey key;
  LoadSealKey(key, false);
  const std::size_t n = bytes.size() - kSealNonceSize - kSealTagSize;
  const unsigned char* nonce = Bytes(bytes);
  const unsigned char* sealed = nonce + kSealNonceSize;
  std::vector<unsigned char> tag(sealed + n, sealed + n + kSealTagSize);
  std::vector<unsigned char> out(n);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1;
  if (ok && entropy && !entropy->empty())
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy->data(), static_cast<int>(entropy->size())) == 1;
  if (ok && n) ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed, static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Windows::Error(kInvalidData);  // another machine's key, or damaged data
  }
  return out;
}

namespace textobfuscator {

namespace {

const TextRange kMarker = LiteralRange(kProtectedMarker);

}  // namespace

bool IsObfuscated(TextRange text) { return StartsWith(text, kMarker); }

AutoUString<UTF8> Obfuscate(TextRange text) {
  if (IsObfuscated(text)) return AutoUString<UTF8>(text);
  const std::vector<unsigned char> sealed = ProtectData(text);
  AutoUString<UTF8> out(kMarker);
  out.Append(ViewRange(Base64EncodeRange(reinterpret_cast<const char*>(sealed.data()),
                                         reinterpret_cast<const char*>(sealed.data() + sealed.size()))));
  return out;
}

AutoUString<UTF8> Deobfuscate(TextRange text) {
  if (!IsObfuscated(text)) return AutoUString<UTF8>(text);
  const TextRange encoded(text.begin() + kMarker.size(), text.end());
  ByteVector sealed;
  try {
    sealed = Base64DecodeRange(encoded);
  } catch (const DebuggableException&) {
    throw Windows::Error(kInvalidData);
  }
  const std::vector<unsigned char> plain =
      UnprotectData(TextRange(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  AutoUString<UTF8> out(TextRange(reinterpret_cast<const char*>(plain.data()), plain.size()));
  OPENSSL_cleanse(const_cast<unsigned char*>(plain.data()), plain.size());
  return out;
}

}  // namespace textobfuscator
