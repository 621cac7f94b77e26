/*
 * Starts the content server script under python3 as a child process and learns the port it listens
 * on. The constructor writes sites.json into the object's temporary folder and passes it to the
 * script along with a request log path and, when a certificate is given, the certificate and key.
 * It then reads the child's standard output up to its first newline and expects that line to start
 * with "PORT ". The destructor kills and reaps the child. RequestLines reads the log the child
 * writes in the same folder.
 */
#include "ContentServerProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

extern char** environ;

ContentServerProcess::ContentServerProcess(const std::string& sitesJson, const std::string& certificate,
                                           const std::string& key) {
  WriteWholeFile(dir_ / "sites.json", sitesJson);
  std::vector<std::string> texts = {"python3", std::string(OSTREL_SOURCE_DIR) + "/tools/content_server.py",
                                    "--sites", dir_ / "sites.json", "--log", dir_ / "requests.jsonl"};
  if (!certificate.empty()) {
    texts.insert(texts.end(), {"--cert", certificate, "--key", key});
  }
  std::vector<char*> argv;
  // The pointers point into the strings of texts, so texts must not change or go out of scope
  // before the spawn.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the read below gets end of file if the child exits before
  // printing a newline.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the content server");
  }
  pid_ = pid;
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // For example, the line "PORT 40123" gives port 40123; any other first line kills and reaps the
  // child before throwing.
  if (line.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("content server did not start: " + line);
  }
  port_ = std::stoi(line.substr(5));
}

ContentServerProcess::~ContentServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0) {
    }
  }
}

std::vector<std::string> ContentServerProcess::RequestLines() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
