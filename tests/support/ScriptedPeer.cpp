#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

ScriptedPeer::ScriptedPeer(std::string reply, Ending ending) : reply_(std::move(reply)), ending_(ending) {
  ::signal(SIGPIPE, SIG_IGN);  // the client may be gone before the reply is out
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("scripted peer: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("scripted peer: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

void ScriptedPeer::Serve() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int s = ::accept(listener_, nullptr, nullptr);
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
