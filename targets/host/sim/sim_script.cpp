/*
 * Feeds a file of timed lines to a reader function while the simulation runs. The start call opens
 * the file, ties a LineState to a host script and leaves the reading to a detached thread. Text
 * comes back through script_line in pieces, which are gathered until a line end and then given to
 * the reader.
 */
#include "sim_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "console/host_input_script.h"

namespace {

constexpr size_t kMaxLine = 256;

struct LineState {
  std::string name;
  SimScriptReader reader;
  std::string line;
};

void script_line(void* context, std::string_view text, bool line_end) {
  auto* state = static_cast<LineState*>(context);
  // Text past the limit is dropped, yet the line stays open until its real end, so its tail is not
  // mistaken for a new line.
  if (state->line.size() < kMaxLine) state->line.append(text.substr(0, kMaxLine - state->line.size()));
  if (!line_end) return;
  std::string_view line = state->line;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.empty() && !state->reader(line)) {
    std::fprintf(stderr, "tavobar-sim: unknown %s input line '%.*s'\n", state->name.c_str(),
                 static_cast<int>(line.size()), line.data());
  }
  state->line.clear();
}

// Frees the LineState that sim_script_start allocated; the script holds it until this callback.
void script_end(void* context) { delete static_cast<LineState*>(context); }

}  // namespace

bool sim_script_start(const std::string& path, const char* name, SimScriptReader reader) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  HostScript* script =
      host_script_open(name, true, HostScriptSink{script_line, script_end, new LineState{name, reader, {}}});
  struct stat st {};
  // Only a regular file is set to replay; a pipe or a terminal is not.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) host_script_replay(script);
  host_script_read_waiting(script, fd);
  std::thread(host_script_read, script, fd).detach();
  return true;
}
