/*
 * Runs the scripted server. The constructor binds a loopback socket on a port the system picks and
 * starts one thread running Serve. Serve accepts connections one at a time and cuts the bytes it
 * receives into request heads at each blank line. It records each head under the mutex and sends
 * the answer the script returns for it. Polls with 50 ms timeouts let the thread notice stop_,
 * which the destructor sets before joining.
 */
#include "support/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero in the zeroed address lets the system pick a free port; getsockname below reads the
  // chosen port back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("scripted server cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts only after the port and the listener are set, because Serve reads them.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedHttpServer::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void ScriptedHttpServer::Serve() {
  int index = 0;
  while (!stop_) {
    pollfd wait{listener_, POLLIN, 0};
    // A bounded poll instead of a blocking accept lets the loop check stop_ again at least every
    // 50 ms.
    if (::poll(&wait, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections_;
    std::string pending;
    bool open = true;
    while (open && !stop_) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Only the bytes up to and including the blank line are taken. Anything after them, such
        // as a request body, stays in pending and is read as the start of the next head.
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
          std::lock_guard guard(lock_);
          requests_.push_back(head);
        }
        // index is declared outside the connection loop, so it keeps counting across connections.
        const ScriptedAnswer answer = script_(head, index++);
        for (std::size_t off = 0; off < answer.bytes.size();) {
          const ssize_t n = ::send(connection, answer.bytes.data() + off, answer.bytes.size() - off, MSG_NOSIGNAL);
          // A failed send drops the rest of the answer. The connection still stays open unless the
          // answer asks to close it.
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        if (answer.close) open = false;
        continue;
      }
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero, meaning the client closed its side, or an error ends this connection.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
  }
}
