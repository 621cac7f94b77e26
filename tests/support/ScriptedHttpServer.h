#pragma once

// A raw HTTP server on 127.0.0.1 for tests that need exact bytes on the wire (chunked answers,
// proxy keep-alive, cut bodies): every request head is answered by the script with raw bytes. One
// connection is served at a time, in order; the connection stays open after an answer unless the
// answer closes it.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptedAnswer {
  std::string bytes;
  bool close = true;
};

class ScriptedHttpServer {
 public:
  // index counts the requests over all connections, from 0.
  using Script = std::function<ScriptedAnswer(const std::string& requestHead, int index)>;

  explicit ScriptedHttpServer(Script script);
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer();

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<std::string> Requests() const;
  int Connections() const { return connections_.load(); }

 private:
  void Serve();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};
