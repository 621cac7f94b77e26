#pragma once

// A hostile HTTP peer on 127.0.0.1 (server or proxy; port picked by the system) whose answers do not
// end: on every connection it reads the request head, sends a fixed head, and then repeats one piece
// of body for as long as the client reads, either as fast as the client takes it or one piece per
// interval (a trickle). Caps on the bytes and the time of one connection make a client that never
// stops reading fail its test instead of hanging it. Connections are served one after another on one
// thread, which is stopped and joined when the peer goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class EndlessPeer {
 public:
  struct Script {
    std::string head;   // sent once the request head is complete
    std::string piece;  // then sent again and again
    std::chrono::milliseconds interval{0};
    // The most body bytes, and the longest time, one connection gets.
    std::uint64_t capBytes = 256ull << 20;
    std::chrono::seconds capTime{20};
  };

  explicit EndlessPeer(Script script);
  EndlessPeer(const EndlessPeer&) = delete;
  EndlessPeer& operator=(const EndlessPeer&) = delete;
  ~EndlessPeer();

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Body bytes handed to the system over all connections so far.
  std::uint64_t BodyBytesSent() const { return sent_.load(); }
  int Connections() const { return connections_.load(); }

  // A chunk of `size` bytes in the chunked transfer coding.
  static std::string Chunk(std::size_t size, char fill);
  // A proxy's 407 challenge whose chunked body never ends, sent as fast as it is read.
  static Script EndlessChallenge();

 private:
  void Serve();
  void Answer(int connection);
  bool SendAll(int connection, const std::string& bytes);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};
