#pragma once

#include <cstddef>

// One send of bytes on a connected socket without raising SIGPIPE; the count sent, or -1 with
// the Windows code of the failure in *error.
long SendOnConnectedSocket(int socket, const char* data, std::size_t size, unsigned* error);
