#include "console/host_input_script.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "kernel/kernel_controller.h"

namespace {

constexpr size_t kPiece = 64 * 1024;
// The first lines without a time come this long after the script's start:
// a fixed device time, never the moment the host read them, and apart from
// the kernel's whole-millisecond ticks.
constexpr uint64_t kFirstLineNs = 500'000;

// The run's device time at this boot's start.
std::atomic<uint64_t> g_boot_start_ns{0};

struct Item {
  HostScriptSink sink;
  std::string text;
  bool line_end;
  bool input_end;
  bool lf_after_cr;
};

void deliver(void* context) {
  auto* item = static_cast<Item*>(context);
  if (item->input_end) {
    item->sink.end(item->sink.context);
  } else if (item->lf_after_cr) {
    item->sink.lf_after_cr(item->sink.context);
  } else {
    item->sink.line(item->sink.context, item->text, item->line_end);
  }
  delete item;
}

// "@", digits: the start of a time, whose line has yet to come.
bool may_be_time(std::string_view text) {
  return text[0] == '@' && text.size() < 17 && text.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

bool waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

class HostScript {
 public:
  HostScript(const char* name, bool wait_for_first, HostScriptSink sink)
      : sink_(sink), boot_start_ns_(g_boot_start_ns.load()), first_(wait_for_first) {
    kernel_input_open(&source_, name);
    if (first_) kernel_input_hold_waiting(&source_);
    // In the run's time: a stream goes on from where this boot takes it up.
    at_ns_ = boot_start_ns_ + kernel_clock_now_ns() + kFirstLineNs;
  }

  // Read anew from its start at each boot: its times start at the run's.
  void replay() { at_ns_ = kFirstLineNs; }

  // What the input holds now, read on the caller's thread: the firmware
  // waits meanwhile, so its device time cannot pass the first lines' time
  // before they are handed over.
  void read_waiting(int fd) {
    char buffer[4096];
    while (waiting(fd)) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the end: the reader's thread sees it too
      first_ = false;
      take(buffer, static_cast<size_t>(n));
    }
  }

  void read(int fd) {
    char buffer[4096];
    for (;;) {
      // Data that waits is on its way in; the first line may wait for a
      // person, which is no fault of the run's.
      if (waiting(fd)) {
        hold(true);
      } else if (first_) {
        kernel_input_hold_waiting(&source_);
      } else {
        hold(false);
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hold(true);  // while the bytes are handed over
      first_ = false;
      take(buffer, static_cast<size_t>(n));
    }
    end();
  }

 private:
  void take(const char* data, size_t size) {
    bytes(data, size);
    // What came without its line's end goes too (a key such as Ctrl+C from
    // a program that drives the console), unless it may be a time's start.
    if (!line_.empty() && !(!in_line_ && may_be_time(line_))) hand_over(false);
  }

  void hold(bool held) { kernel_input_hold(&source_, held); }

  void bytes(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      const bool after_cr = after_cr_;
      after_cr_ = c == '\r';
      if (c == '\n') {
        if (!after_cr) {
          hand_over(true);
        } else if (sink_.lf_after_cr != nullptr && at_ns_ >= boot_start_ns_) {
          // The line went with its CR; the LF follows it, for a sink that keeps bytes.
          kernel_input_deliver(&source_, boot_time(), deliver, new Item{sink_, {}, false, false, true});
        }
      } else if (c == '\r') {
        // A terminal's Enter, from a program that drives the console.
        line_.push_back(c);
        hand_over(true);
      } else {
        line_.push_back(c);
        if (line_.size() >= kPiece) hand_over(false);
      }
    }
  }

  void end() {
    if (!line_.empty() || in_line_) hand_over(true);
    kernel_input_deliver(&source_, boot_time(), deliver, new Item{sink_, {}, false, true, false});
    kernel_input_close(&source_);
  }

  void hand_over(bool line_end) {
    std::string_view text = line_;
    uint64_t at_ms = 0;
    if (!in_line_ && host_script_time(&text, &at_ms)) at_ns_ = std::max(at_ns_, at_ms * 1'000'000);
    // A line of an earlier boot (a file read again) was delivered then.
    if (at_ns_ >= boot_start_ns_) {
      kernel_input_deliver(&source_, boot_time(), deliver, new Item{sink_, std::string(text), line_end, false, false});
    }
    line_.clear();
    in_line_ = !line_end;
  }

  uint64_t boot_time() const { return at_ns_ > boot_start_ns_ ? at_ns_ - boot_start_ns_ : 0; }

  KernelInputSource source_{};
  HostScriptSink sink_;
  std::string line_;
  bool in_line_ = false;  // pieces of a long line were handed over
  bool after_cr_ = false;
  uint64_t boot_start_ns_;
  uint64_t at_ns_;  // the run's device time of the next line
  bool first_;
};

bool host_script_time(std::string_view* line, uint64_t* at_ms) {
  if (line->size() < 3 || (*line)[0] != '@') return false;
  uint64_t ms = 0;
  size_t i = 1;
  for (; i < line->size() && (*line)[i] >= '0' && (*line)[i] <= '9' && i < 16; ++i) ms = ms * 10 + ((*line)[i] - '0');
  if (i == 1 || i >= line->size() || ((*line)[i] != ' ' && (*line)[i] != '\t')) return false;
  // Past what the clock's nanoseconds hold it would wrap to an early time.
  if (ms > kHostScriptMaxMs) return false;
  *at_ms = ms;
  *line = line->substr(i + 1);
  return true;
}

HostScript* host_script_open(const char* name, bool wait_for_first, HostScriptSink sink) {
  return new HostScript(name, wait_for_first, sink);
}

void host_script_replay(HostScript* script) { script->replay(); }

void host_script_read_waiting(HostScript* script, int fd) { script->read_waiting(fd); }

void host_script_set_boot_start(uint64_t run_ns) { g_boot_start_ns.store(run_ns); }

void host_script_read(HostScript* script, int fd) {
  script->read(fd);
  ::close(fd);
  delete script;
}
