// Running a peer program from a test (fsck.fat, mtools, bsdtar, the
// simulator): its exit status and everything it wrote.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct CommandResult {
  int status;          // the exit status; -1 when it did not exit normally
  std::string output;  // what it wrote, standard error included unless kept apart
};

// Runs `command` in the shell (paths in it are the test's own temporary
// ones) and reads its output to the end. With `join_stderr` false the
// command's own redirections decide what is read.
inline CommandResult run_command(const std::string& command, bool join_stderr = true) {
  CommandResult result{-1, {}};
  FILE* p = popen((join_stderr ? command + " 2>&1" : command).c_str(), "r");
  if (p == nullptr) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) result.output.append(buffer, n);
  int status = pclose(p);
  result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
