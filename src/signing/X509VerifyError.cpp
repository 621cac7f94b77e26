/*
 * Turns an OpenSSL verification code into a thrown exception. Each listed code raises its own
 * X509VerifyError<code> class, and every other code raises X509VerifyGenericError carrying that
 * code.
 */
#include "signing/X509VerifyError.h"

namespace {

// Every instantiation is [[noreturn]], so the switch cases need no break or return.
template <int code>
[[noreturn]] void RaiseX509VerifyErrorOf() {
  throw X509VerifyError<code>();
}

}  // namespace

void ThrowX509VerifyError(std::int32_t code) {
  // Code 24 has no class of its own: its meaning changed between OpenSSL versions.
  switch (code) {
    case 2: RaiseX509VerifyErrorOf<2>();
    case 3: RaiseX509VerifyErrorOf<3>();
    case 4: RaiseX509VerifyErrorOf<4>();
    case 5: RaiseX509VerifyErrorOf<5>();
    case 6: RaiseX509VerifyErrorOf<6>();
    case 7: RaiseX509VerifyErrorOf<7>();
    case 8: RaiseX509VerifyErrorOf<8>();
    case 9: RaiseX509VerifyErrorOf<9>();
    case 10: RaiseX509VerifyErrorOf<10>();
    case 11: RaiseX509VerifyErrorOf<11>();
    case 12: RaiseX509VerifyErrorOf<12>();
    case 13: RaiseX509VerifyErrorOf<13>();
    case 14: RaiseX509VerifyErrorOf<14>();
    case 15: RaiseX509VerifyErrorOf<15>();
    case 16: RaiseX509VerifyErrorOf<16>();
    case 17: RaiseX509VerifyErrorOf<17>();
    case 18: RaiseX509VerifyErrorOf<18>();
    case 19: RaiseX509VerifyErrorOf<19>();
    case 20: RaiseX509VerifyErrorOf<20>();
    case 21: RaiseX509VerifyErrorOf<21>();
    case 22: RaiseX509VerifyErrorOf<22>();
    case 23: RaiseX509VerifyErrorOf<23>();
    case 25: RaiseX509VerifyErrorOf<25>();
    case 26: RaiseX509VerifyErrorOf<26>();
    case 27: RaiseX509VerifyErrorOf<27>();
    case 28: RaiseX509VerifyErrorOf<28>();
    case 29: RaiseX509VerifyErrorOf<29>();
    case 30: RaiseX509VerifyErrorOf<30>();
    case 31: RaiseX509VerifyErrorOf<31>();
    case 32: RaiseX509VerifyErrorOf<32>();
    case 50: RaiseX509VerifyErrorOf<50>();
    case 79: RaiseX509VerifyErrorOf<79>();
    // Codes outside the list, 24 among them, keep their value through Code() on the generic class.
    default: throw X509VerifyGenericError(code);
  }
}
