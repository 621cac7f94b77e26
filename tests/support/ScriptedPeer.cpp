#include "support/ScriptedPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/TestHttpServer.h"

ScriptedPeer::ScriptedPeer(std::string reply, Ending ending) : reply_(std::move(reply)), ending_(ending) {
  listener_ = ListenOnLoopback(port_, 8);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

void ScriptedPeer::Serve() {
  while (!stop_.load()) {
    const int s = AcceptWithinAMoment(listener_);
    if (s < 0) continue;
    Answer(s);
    ::close(s);
  }
}

void ScriptedPeer::Answer(int socket) {
  // The reply goes out only after the client spoke, so that it answers what the client sent.
  pollfd p{socket, POLLIN, 0};
  int ready = 0;
  for (int waited = 0; ready == 0 && waited < 5000 && !stop_.load(); waited += 50) ready = ::poll(&p, 1, 50);
  if (ready <= 0) return;
  char first[4096];
  if (::recv(socket, first, sizeof first, 0) <= 0) return;
  std::size_t sent = 0;
  while (sent < reply_.size()) {
    const ssize_t n = ::send(socket, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  if (ending_ == Ending::Reset) {
    // Let the client read the reply first: a reset discards what it has not read yet.
    ::usleep(50000);
    const linger abort{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    ::shutdown(socket, SHUT_WR);
  }
}
