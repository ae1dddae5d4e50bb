// The simulator's timed input scripts (--input, a console script on
// standard input) against a model of their rules: whatever the reads that
// bring the bytes, the lines come whole, in order, each at the device time
// it fixes ("@MS " before it, times never going back), the last one without
// its line feed too; then the end, once.
//
// Input: a seed for the sizes of the writes (each write one read, through a
// packet socket), then the script.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/host_input_script.h"
#include "kernel/kernel_controller.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

namespace {

struct Line {
  uint64_t at_ns;
  std::string text;
  bool operator==(const Line&) const = default;
};

// The rules: LF, CR or CR LF end a line (a CR that ended it stays in it);
// "@" and 1..15 digits and a blank give the line's time, if the clock can
// hold it; a line without one follows the one before.
std::vector<Line> model(std::string_view script) {
  std::vector<Line> lines;
  uint64_t at_ns = 0;
  auto add = [&](std::string text) {
    size_t digits = 0;
    while (1 + digits < text.size() && digits < 15 && text[1 + digits] >= '0' && text[1 + digits] <= '9') ++digits;
    if (!text.empty() && text[0] == '@' && digits > 0 && 1 + digits < text.size() &&
        (text[1 + digits] == ' ' || text[1 + digits] == '\t')) {
      unsigned __int128 ns = std::stoull(text.substr(1, digits)) * static_cast<unsigned __int128>(1'000'000);
      if (ns <= UINT64_MAX) {
        at_ns = std::max(at_ns, static_cast<uint64_t>(ns));
        text.erase(0, digits + 2);
      }
    }
    lines.push_back({at_ns, text});
  };
  std::string line;
  bool after_cr = false;
  for (char c : script) {
    const bool was_cr = after_cr;
    after_cr = c == '\r';
    if (c == '\n') {
      if (!was_cr) add(std::exchange(line, {}));
    } else if (c == '\r') {
      add(std::exchange(line, {}) + '\r');
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) add(line);
  return lines;
}

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Line> lines;
  std::string piece;  // the line so far
  bool in_line = false;
  uint64_t piece_ns = 0;
  int ends = 0;
};

void on_line(void* context, std::string_view text, bool line_end) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard lock(seen->m);
  if (seen->ends != 0) fuzz_fail_plain("a line after the end");
  const uint64_t now = kernel_clock_now_ns();
  if (!seen->in_line) seen->piece_ns = now;
  if (now != seen->piece_ns) fuzz_fail_plain("the pieces of one line at different times");
  seen->in_line = !line_end;
  seen->piece.append(text);
  if (line_end) seen->lines.push_back({now, std::exchange(seen->piece, {})});
}

void on_end(void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard lock(seen->m);
  ++seen->ends;
  seen->cv.notify_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
  // Virtual time that runs by itself (it jumps to each line's time), booted
  // once: device time goes on from input to input, so a line's time is
  // never before the input's start.
  static KernelInputSource keep{};
  if (!keep.open) {
    static KernelConfig config{true, false};
    kernel_init(&config);
    kernel_scheduler_start_detached();
    kernel_wait_started();
    // Someone may still type: the end of a script is no deadlock.
    kernel_input_open(&keep, "keep");
  }
  const uint64_t start_ns = kernel_clock_now_ns();
  Seen seen;
  HostScript* script_reader = host_script_open("fuzz", true, HostScriptSink{on_line, on_end, &seen});
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fuzz_fail_plain("socketpair");
  std::thread reader(host_script_read, script_reader, fds[0]);
  FuzzChunks chunks(data[0]);
  for (size_t at = 0; at < script.size();) {
    // The reader takes at most 4096 bytes a read.
    const size_t n = chunks.next(std::min<size_t>(script.size() - at, 4096));
    if (write(fds[1], script.data() + at, n) != static_cast<ssize_t>(n)) fuzz_fail_plain("write");
    at += n;
  }
  close(fds[1]);
  reader.join();
  {
    std::unique_lock lock(seen.m);
    seen.cv.wait(lock, [&] { return seen.ends != 0; });
  }
  std::vector<Line> want = model(script);
  // The first lines without a time come half a millisecond after the open.
  // (The clock goes on from input to input and may stand near the end of
  // its range: a time past it is no later time, and comes at once.)
  const uint64_t first_ns = start_ns > UINT64_MAX - 500'000 ? start_ns : start_ns + 500'000;
  for (Line& line : want) line.at_ns = std::max(line.at_ns, first_ns);
  if (seen.in_line) fuzz_fail_plain("a line left without its end");
  if (seen.lines != want) {
    const size_t n = std::min(seen.lines.size(), want.size());
    size_t i = 0;
    while (i < n && seen.lines[i] == want[i]) ++i;
    std::fprintf(stderr, "%zu lines, %zu expected; first difference at line %zu\n", seen.lines.size(), want.size(), i);
    if (i < n) {
      std::fprintf(stderr, "got at %llu ns '%s', want at %llu ns '%s'\n",
                   static_cast<unsigned long long>(seen.lines[i].at_ns), seen.lines[i].text.c_str(),
                   static_cast<unsigned long long>(want[i].at_ns), want[i].text.c_str());
    }
    fuzz_fail_plain("the lines or their times differ from the rules");
  }
  return 0;
}
