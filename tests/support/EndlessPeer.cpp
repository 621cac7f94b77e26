/*
 * The constructor listens on loopback and starts one thread in Serve. Serve accepts connections
 * one at a time and hands each one to Answer. Answer waits for the end of the request head, sends
 * the head, then repeats the piece until a cap is reached, the client goes, or stop_ is set. stop_
 * is the only signal to the thread. Every wait in Answer and SendAll polls or sleeps in short
 * steps and checks it, so the destructor's join ends promptly.
 */
#include "support/EndlessPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support/TestHttpServer.h"

EndlessPeer::EndlessPeer(Script script) : script_(std::move(script)) {
  listener_ = ListenOnLoopback(port_, 16);
  thread_ = std::thread([this] { Serve(); });
}

EndlessPeer::~EndlessPeer() {
  // stop_ is set before join. The loops in SendAll and Answer look at it at least every 50 ms.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string EndlessPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string EndlessPeer::Chunk(std::size_t size, char fill) {
  char sizeLine[32];
  // The size line is lower-case hexadecimal: 4096 gives "1000\r\n".
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
  return sizeLine + std::string(size, fill) + "\r\n";
}

EndlessPeer::Script EndlessPeer::EndlessChallenge() {
  return {.head = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                  "Proxy-Connection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n",
          .piece = Chunk(4096, 'x'),
          .capBytes = 1ull << 40,
          .capTime = std::chrono::seconds(30)};
}

void EndlessPeer::Serve() {
  while (!stop_) {
    const int connection = AcceptWithinAMoment(listener_);
    if (connection < 0) continue;
    ++connections_;
    Answer(connection);
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
  }
}

// False when the client has gone or the peer is stopping.
bool EndlessPeer::SendAll(int connection, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    if (stop_) return false;
    pollfd writable{connection, POLLOUT, 0};
    // Waits at most 50 ms, so stop_ is seen even while the client reads nothing.
    const int ready = ::poll(&writable, 1, 50);
    if (ready == 0) continue;
    if (ready < 0 || (writable.revents & (POLLERR | POLLHUP)) != 0) return false;
    // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE. send may take only part of the
    // bytes, and off advances by what it took.
    const ssize_t n = ::send(connection, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void EndlessPeer::Answer(int connection) {
  std::string request;
  // The content of the request is never looked at; only the blank line that ends its head matters.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (stop_) return;
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    // n is zero when the client closed before its head was complete.
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (!SendAll(connection, script_.head)) return;
  std::uint64_t body = 0;
  const auto giveUp = std::chrono::steady_clock::now() + script_.capTime;
  // Both caps count per connection: body starts at zero on each one, while sent_ keeps the total
  // over all connections.
  while (body < script_.capBytes && std::chrono::steady_clock::now() < giveUp && !stop_) {
    if (!SendAll(connection, script_.piece)) return;
    body += script_.piece.size();
    sent_ += script_.piece.size();
    const auto wake = std::chrono::steady_clock::now() + script_.interval;
    while (!stop_ && std::chrono::steady_clock::now() < wake) {
      // Sleeps in steps of at most 20 ms so that stop_ cuts the interval short; an interval of
      // zero skips the wait.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                                  wake - std::chrono::steady_clock::now()));
    }
  }
}
