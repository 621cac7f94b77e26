#pragma once

// A TCP peer on 127.0.0.1 (port picked by the system) that is not the server a client hopes for:
// on every connection it waits for the client's first bytes, sends a fixed reply, and then closes
// the connection in order or resets it. Connections are served one after another on one thread,
// which is stopped and joined when the peer goes.

#include <atomic>
#include <string>
#include <thread>

class ScriptedPeer {
 public:
  enum class Ending { Close, Reset };

  ScriptedPeer(std::string reply, Ending ending);
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer();

  int Port() const { return port_; }

 private:
  void Serve();
  void Answer(int socket);

  std::string reply_;
  Ending ending_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
