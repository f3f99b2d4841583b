// Test helper: runs tovanik-test-relay (tests/transport/relay_server.cpp) as a child process and
// reads the URL it prints when ready. The child ends when this object closes its standard input.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovanik::transport::testing {

// A relay child owned for the lifetime of the object: construction blocks until the URL has been
// read, so url() is usable at once, and destruction waits for the exit.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args = {}) {
    const char* build = std::getenv("QUARN_BUILD_DIR");
    const std::string program = std::string(build ? build : ".") + "/tests/transport/tovanik-test-relay";
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's ends out of this child and any later one; an inherited copy
    // of in[1] would hold standard input open after the destructor closes it. The dup2 actions
    // below give the child descriptors 0 and 1 without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // With out[1] closed here, a child that dies early gives fgets end of file instead of a wait
    // without end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    stdin_ = in[1];
    args_ = std::move(args);
    FILE* reader = fdopen(out[0], "r");
    char line[512];
    if (!fgets(line, sizeof line, reader)) throw std::runtime_error("the relay printed no URL");
    fclose(reader);
    url_ = line;
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
  }
  ~RelayProcess() {
    ::close(stdin_);
    // Waiting comes after the close, since the child runs until its input ends.
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
  std::vector<std::string> args_;
};

}  // namespace tovanik::transport::testing
