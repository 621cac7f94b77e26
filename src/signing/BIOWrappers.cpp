#include "signing/BIOWrappers.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "signing/OpenSSLError.h"
#include "text/DataStreams.h"

namespace {

constexpr int kDataWriterBioType = BIO_TYPE_SOURCE_SINK;

// OpenSSL is C: nothing may unwind through it, so a receiver's exception becomes a failed write.
int DataWriterBioWrite(BIO* bio, const char* data, int length) {
  try {
    auto* receiver = static_cast<DataReceiver*>(BIO_get_data(bio));
    receiver->Write(data, data + length);
    return length;
  } catch (...) {
    return -1;
  }
}

int DataWriterBioPuts(BIO* bio, const char* text) {
  try {
    const std::size_t length = std::strlen(text);
    if (length > INT_MAX) return -1;
    auto* receiver = static_cast<DataReceiver*>(BIO_get_data(bio));
    receiver->Write(text, text + length);
    return static_cast<int>(length);
  } catch (...) {
    return -1;
  }
}

// A flush succeeds and reaches nothing: the receiver is told of the end by its owner, not by OpenSSL.
long DataWriterBioCtrl(BIO*, int request, long, void*) { return request == BIO_CTRL_FLUSH ? 1 : 0; }

// The receiver belongs to the caller.
int DataWriterBioDestroy(BIO*) { return 1; }

struct DataWriterMethodFree {
  void operator()(BIO_METHOD* method) const noexcept { BIO_meth_free(method); }
};

BIO_METHOD* BuildDataWriterMethod() {
  std::unique_ptr<BIO_METHOD, DataWriterMethodFree> method(BIO_meth_new(kDataWriterBioType, "data writer"));
  if (!method || BIO_meth_set_write(method.get(), DataWriterBioWrite) <= 0 ||
      BIO_meth_set_puts(method.get(), DataWriterBioPuts) <= 0 ||
      BIO_meth_set_ctrl(method.get(), DataWriterBioCtrl) <= 0 ||
      BIO_meth_set_destroy(method.get(), DataWriterBioDestroy) <= 0) {
    throw NewWritingBIOFailed();
  }
  return method.release();
}

// Built once and kept for the life of the process; a failed build raises, and the next call tries
// again, as a static whose initialiser throws is initialised afresh.
const BIO_METHOD* DataWriterMethod() {
  static const BIO_METHOD* const method = BuildDataWriterMethod();
  return method;
}

}  // namespace

BioPtr NewBIO(const BIO_METHOD* method) {
  BioPtr bio(BIO_new(method));
  if (!bio) throw NewBIOFailed();
  return bio;
}

BioPtr NewMemoryBIO(TextRange bytes) {
  // The size is an int: a range beyond it cannot be read through one memory BIO.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw NewBIOFailed();
  static const char kNoBytes = 0;
  const char* data = bytes.empty() ? &kNoBytes : bytes.begin();
  BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(bytes.size())));
  if (!bio) throw NewBIOFailed();
  return bio;
}

BioPtr NewDigestBIO(const EVP_MD* digest) {
  BioPtr bio = NewBIO(BIO_f_md());
  if (BIO_set_md(bio.get(), digest) <= 0) {
    bio.reset();
    throw NewDigestBIOFailed();
  }
  return bio;
}

BioPtr NewDataWriterBIO(DataReceiver& receiver) {
  BioPtr bio = NewBIO(DataWriterMethod());
  BIO_set_data(bio.get(), &receiver);
  BIO_set_init(bio.get(), 1);
  return bio;
}

BIO* WriteToBIO(BIO* bio, TextRange bytes) {
  // BIO_write takes an int length; longer ranges go in pieces.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  const char* cursor = bytes.begin();
  const char* const end = bytes.end();
  while (cursor < end) {
    const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(end - cursor), kMaxPiece);
    const int written = BIO_write(bio, cursor, static_cast<int>(piece));
    if (written <= 0) throw BIOWriteFailed();
    cursor += written;
  }
  return bio;
}

int FlushBIO(BIO* bio) {
  const int result = BIO_flush(bio);
  if (result <= 0) throw FlushBIOFailed();
  return result;
}
