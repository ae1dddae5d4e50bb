// The simulator as a child process of a test, read as a user reads it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_guard.h"

// A run of the simulator as a child: what the test types on its standard
// input, its standard output and error read whole, its ports off. A run that
// shows no progress for the host's guard is killed (status -1). A run in
// real time waits for the line it needs (`until`), never for a fixed time:
// a loaded machine may take many times as long.
struct SimResult {
  int status = -1;
  std::string out;
  std::string err;
};

class SimChild {
 public:
  SimChild(const char* program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      char ports[3][16] = {"--http-port", "--console-port", "--iperf-port"};
      char zero[] = "0";
      for (char* option : ports) {
        argv.push_back(option);
        argv.push_back(zero);
      }
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to_ = in[1];
    from_[0] = out[0];
    from_[1] = err[0];
  }
  ~SimChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  pid_t pid() const { return pid_; }
  void type(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;  // the run has ended
      done += static_cast<size_t>(n);
      guard_.moved();
    }
  }
  void end_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  // Reads until `text` shows on standard output or error (the host's guard
  // without progress at most).
  bool until(const std::string& text) {
    guard_.moved();  // the wait starts now
    while (run_.out.find(text) == std::string::npos && run_.err.find(text) == std::string::npos) {
      if (guard_.expired() || !read_some(100)) return false;
    }
    return true;
  }
  SimResult finish(bool end_of_input = true) {
    if (end_of_input) end_input();
    guard_.moved();
    while (read_some(1000)) {
      if (guard_.expired()) {
        ADD_FAILURE() << "the run did not end";
        kill(pid_, SIGKILL);
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(from_[0]);
    close(from_[1]);
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run_;
  }
  // Reads what the run prints for `ms` of host time, the delay of a peer
  // that comes late on purpose (never a check's wait); false if the run
  // ended before.
  bool runs_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      if (!read_some(static_cast<int>(left) + 1)) return false;
    }
    return true;
  }
  // A run in real time: until `text` shows, however long a loaded machine
  // takes, then ended by a signal (status 128 + SIGTERM) and read whole.
  SimResult finish_after(const std::string& text) {
    EXPECT_TRUE(until(text)) << "no \"" << text << "\"\n" << run_.err;
    kill(pid_, SIGTERM);
    return finish();
  }
  const SimResult& seen() const { return run_; }

 private:
  // False once both outputs have ended.
  bool read_some(int timeout_ms) {
    pollfd p[2] = {{from_[0], POLLIN, 0}, {from_[1], POLLIN, 0}};
    if (poll(p, 2, timeout_ms) < 0) return false;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (from_[i] < 0) continue;
      if (p[i].revents != 0) {
        char buffer[65536];
        const ssize_t n = read(from_[i], buffer, sizeof buffer);
        if (n <= 0) {
          close(from_[i]);
          from_[i] = -1;
          continue;
        }
        (i == 0 ? run_.out : run_.err).append(buffer, static_cast<size_t>(n));
        guard_.moved();
      }
      open = true;
    }
    return open;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_[2] = {-1, -1};
  SimResult run_;
  HostGuardWatch guard_;  // the run's output and its taking of input
};
