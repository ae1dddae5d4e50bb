// Input scripts: lines at the device times they fix, every line end a
// script may use, and a clock that waits for the script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/host_input_script.h"
#include "kernel/kernel_controller.h"

namespace {

struct Line {
  uint64_t at_ms;
  std::string text;
  bool operator==(const Line&) const = default;
};

struct Seen {
  std::mutex m;
  std::vector<Line> lines;
  std::string piece;  // the line so far
  bool ended = false;
};

void on_line(void* context, std::string_view text, bool line_end) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard lock(seen->m);
  seen->piece.append(text);
  if (!line_end) return;
  seen->lines.push_back({kernel_clock_now_ns() / 1'000'000, seen->piece});
  seen->piece.clear();
}

void on_end(void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard lock(seen->m);
  seen->ended = true;
}

std::ostream& operator<<(std::ostream& out, const Line& line) { return out << line.at_ms << ": " << line.text; }

// The script is read whole before the clock moves (free-running virtual
// time would race ahead otherwise); each line comes at its time.
TEST(HostInputScript, LinesComeAtTheirTimesInTheirOrder) {
  KernelConfig config{true, false};
  kernel_init(&config);
  Seen seen;
  HostScript* script = host_script_open("test", true, HostScriptSink{on_line, on_end, &seen});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  static KernelTask sleeper;
  kernel_task_create_static(&sleeper, "sleeper", 256, nullptr, 5, nullptr, [](void*) {
    for (;;) kernel_task_delay(1);
  });
  kernel_scheduler_start_detached();
  kernel_wait_started();
  EXPECT_EQ(kernel_tick_count(), 0u);
  // Written and closed before the reader starts: a reader that finds the
  // pipe open but empty lets the clock run (more may come), and the last
  // line's end would then come at whatever time the close is seen.
  const std::string text = "first\n@20 a\nb\r\nc\rd\n@7 back\n@30\tlast";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  std::thread reader(host_script_read, script, fds[0]);
  reader.join();
  while (true) {
    std::lock_guard lock(seen.m);
    if (seen.ended) break;
  }
  const std::vector<Line> expected = {
      {0, "first"}, {20, "a"}, {20, "b\r"}, {20, "c\r"}, {20, "d"}, {20, "back"}, {30, "last"},
  };
  EXPECT_EQ(seen.lines, expected);
  kernel_shutdown();
}

// A file read again at the next boot of a run: its times are the run's, so
// the lines of the boots before are passed over and the rest come at their
// run time less the boot's start; the first untimed lines of a stream come
// half a millisecond after its open, whatever the host's reading.
TEST(HostInputScript, TimesAreTheRunsOverItsBoots) {
  struct Case {
    bool replay;
    const char* text;
    std::vector<Line> expected;
  } cases[] = {
      {true,
       "@1000 before\nalso-before\n@6000 after\nnext\n@9000 last",
       {{1000, "after"}, {1000, "next"}, {4000, "last"}}},
      {false, "first\n@1000 old\n@7000 late", {{0, "first"}, {0, "old"}, {2000, "late"}}},
  };
  for (const Case& c : cases) {
    KernelConfig config{true, false};
    kernel_init(&config);
    host_script_set_boot_start(5000 * 1'000'000ull);  // the earlier boots' 5 s
    Seen seen;
    HostScript* script = host_script_open("test", true, HostScriptSink{on_line, on_end, &seen});
    if (c.replay) host_script_replay(script);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text = c.text;
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    host_script_read_waiting(script, fds[0]);  // all of it, before the clock runs
    static KernelTask sleeper;
    kernel_task_create_static(&sleeper, "sleeper", 256, nullptr, 5, nullptr, [](void*) {
      for (;;) kernel_task_delay(1);
    });
    kernel_scheduler_start_detached();
    kernel_wait_started();
    std::thread reader(host_script_read, script, fds[0]);
    reader.join();
    while (true) {
      std::lock_guard lock(seen.m);
      if (seen.ended) break;
    }
    EXPECT_EQ(seen.lines, c.expected) << c.text;
    kernel_shutdown();
    host_script_set_boot_start(0);
  }
}

TEST(HostInputScript, TimesAreAnAtDigitsAndABlank) {
  struct Case {
    std::string_view line;
    bool timed;
    uint64_t at_ms;
    std::string_view rest;
  } cases[] = {
      {"@1500 ok click", true, 1500, "ok click"},
      {"@0\tswitch 2", true, 0, "switch 2"},
      {"@12", false, 0, "@12"},
      {"@ 5 up", false, 0, "@ 5 up"},
      {"@5x up", false, 0, "@5x up"},
      {"ok @5 click", false, 0, "ok @5 click"},
      {"@99999999999999999999 x", false, 0, "@99999999999999999999 x"},
      // The clock's last millisecond, and one past it that would wrap to an
      // early time (a fuzz finding).
      {"@18446744073709 x", true, 18446744073709, "x"},
      {"@18446744073710 x", false, 0, "@18446744073710 x"},
      {"@999999999999999 x", false, 0, "@999999999999999 x"},
  };
  for (const Case& c : cases) {
    std::string_view line = c.line;
    uint64_t at = 0;
    EXPECT_EQ(host_script_time(&line, &at), c.timed) << c.line;
    EXPECT_EQ(at, c.at_ms) << c.line;
    EXPECT_EQ(line, c.rest) << c.line;
  }
}

}  // namespace
