/*
 * Sends bytes once on a connected socket without raising SIGPIPE, retrying only when a signal
 * interrupts send, and maps any other errno to a Windows error code.
 */
#include "http/SocketSendBack.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/ErrnoMap.h"

long SendOnConnectedSocket(int socket, const char* data, std::size_t size, unsigned* error) {
  for (;;) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    const int err = errno;
    if (err == EINTR) continue;
    if (error != nullptr) *error = WindowsCodeFromErrno(err);
    return -1;
  }
}
