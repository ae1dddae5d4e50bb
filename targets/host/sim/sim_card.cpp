#include "sim_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "chip/sd_card.h"
#include "console/host_input_script.h"

namespace {

constexpr size_t kMaxLine = 256;

struct LineState {
  std::string line;
};

void script_line(void* context, std::string_view text, bool line_end) {
  auto* state = static_cast<LineState*>(context);
  if (state->line.size() < kMaxLine) state->line.append(text.substr(0, kMaxLine - state->line.size()));
  if (!line_end) return;
  std::string_view line = state->line;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line == "card pull" || line == "card insert") {
    host_sd_card_set_inserted(line == "card insert");
  } else if (!line.empty()) {
    std::fprintf(stderr, "tavobar-sim: unknown card input line '%.*s'\n", static_cast<int>(line.size()), line.data());
  }
  state->line.clear();
}

void script_end(void* context) { delete static_cast<LineState*>(context); }

}  // namespace

bool sim_card_start_script(const std::string& path) {
  if (path.empty()) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  HostScript* script = host_script_open("card", true, HostScriptSink{script_line, script_end, new LineState});
  std::thread(host_script_read, script, fd).detach();
  return true;
}
