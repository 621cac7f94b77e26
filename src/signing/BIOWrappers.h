#pragma once

#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

class DataReceiver;
typedef struct bio_method_st BIO_METHOD;

// A new BIO of the method; NewBIOFailed when OpenSSL cannot make it.
BioPtr NewBIO(const BIO_METHOD* method);
// A read-only memory BIO over the bytes, not copying them: the bytes must outlive the BIO.
BioPtr NewMemoryBIO(TextRange bytes);
// A message-digest filter BIO set to the digest; NewDigestBIOFailed when the digest cannot be set.
BioPtr NewDigestBIO(const EVP_MD* digest);
// A sink BIO that forwards what OpenSSL writes into the receiver, which the caller owns and keeps
// alive longer than the BIO. A receiver that raises turns the write into an OpenSSL write failure.
BioPtr NewDataWriterBIO(DataReceiver& receiver);
// Writes the bytes into the BIO (nothing for an empty range); BIOWriteFailed when OpenSSL refuses.
BIO* WriteToBIO(BIO* bio, TextRange bytes);
// BIO_flush; FlushBIOFailed for a result of zero or less, else the result.
int FlushBIO(BIO* bio);
