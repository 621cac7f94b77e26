#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

// tools/content_server.py run as a child process on 127.0.0.1 with a port the system picks; the
// child is killed and reaped when this ends.
class ContentServerProcess {
 public:
  // sitesJson: the server's site description (see the script's head). With a certificate and key
  // it serves HTTPS.
  explicit ContentServerProcess(const std::string& sitesJson, const std::string& certificate = "",
                                const std::string& key = "");
  ContentServerProcess(const ContentServerProcess&) = delete;
  ContentServerProcess& operator=(const ContentServerProcess&) = delete;
  ~ContentServerProcess();

  int Port() const { return port_; }
  // The request log: one JSON object per line, in arrival order.
  std::vector<std::string> RequestLines() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};
