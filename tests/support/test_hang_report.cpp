// A test that hangs says where before the test runner kills it.
//
// How it works. Built into every test program. When the environment names a
// span (TAVO_TEST_HANG_REPORT_S, seconds, set by the build for each test a
// little below its time-out), a listener arms a host timer as each test
// starts and disarms it as it ends. One host thread waits on that timer;
// when it fires, the thread writes "test hang: SUITE.NAME has run N s", the
// simulated processor's state (when the program has a kernel) and the host
// threads with what they wait in, then ends the process with exit code 1,
// so the log shows what hung instead of a bare time-out. A death test's
// child, which the test framework runs without its listeners, is armed from
// its start instead. The thread steps aside for each fork, so that a test
// that forks still forks a single-threaded program. Only this process
// is covered: a firmware run in a child process reports its own kernel only
// if that child is itself a test program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Present when the program links the kernel; the report goes without it.
void kernel_report_state(FILE* out) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

struct HangTimer {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false;
  const ::testing::TestInfo* test = nullptr;  // null in a death test's child
  uint64_t round = 0;                         // one per arming
  Clock::time_point started{};
  int span_s = 0;
  pthread_t thread{};
  bool running = false;  // the thread is on
  bool stop = false;     // asks it to leave
};

HangTimer& hang_timer() {
  static HangTimer* timer = new HangTimer;  // its thread outlives main
  return *timer;
}

int report_span_s() {
  const char* text = std::getenv("TAVO_TEST_HANG_REPORT_S");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  return *end == '\0' && seconds > 0 && seconds < 86'400 ? static_cast<int>(seconds) : 0;
}

// Each host thread's name, scheduler state and kernel wait channel, from
// /proc: enough to see which ones sit in poll or a futex.
void write_host_threads(FILE* out) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  std::fprintf(out, "host threads:\n");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto read_field = [&](const char* field, char* text, size_t size) {
      char path[320];
      std::snprintf(path, sizeof path, "/proc/self/task/%s/%s", entry->d_name, field);
      text[0] = '\0';
      if (FILE* f = std::fopen(path, "r")) {
        if (std::fgets(text, static_cast<int>(size), f) == nullptr) text[0] = '\0';
        std::fclose(f);
      }
      text[std::strcspn(text, "\n")] = '\0';
    };
    char name[64], stat[512], wchan[64];
    read_field("comm", name, sizeof name);
    read_field("stat", stat, sizeof stat);
    read_field("wchan", wchan, sizeof wchan);
    // The state letter follows the name's closing parenthesis.
    const char* paren = std::strrchr(stat, ')');
    char state = paren != nullptr && paren[1] == ' ' ? paren[2] : '?';
    const bool waits = wchan[0] != '\0' && std::strcmp(wchan, "0") != 0;
    std::fprintf(out, "  %s \"%s\" %c%s%s\n", entry->d_name, name, state, waits ? " in " : "", waits ? wchan : "");
  }
  closedir(dir);
}

[[noreturn]] void report_hang(const ::testing::TestInfo* test, long long seconds) {
  std::fflush(stdout);
  if (test == nullptr) test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr) {
    std::fprintf(stderr, "test hang: %s.%s has run %lld s\n", test->test_suite_name(), test->name(), seconds);
  } else {
    std::fprintf(stderr, "test hang: a death test's child has run %lld s\n", seconds);
  }
  if (kernel_report_state != nullptr) {
    kernel_report_state(stderr);
  } else {
    std::fprintf(stderr, "kernel: not in this test program\n");
  }
  write_host_threads(stderr);
  std::fflush(stderr);
  _exit(1);
}

void* watch_tests(void*) {
  HangTimer& t = hang_timer();
  std::unique_lock lock(t.m);
  while (!t.stop) {
    if (!t.armed) {
      t.cv.wait(lock);
      continue;
    }
    const uint64_t round = t.round;
    const Clock::time_point due = t.started + std::chrono::seconds(t.span_s);
    if (t.cv.wait_until(lock, due, [&] { return !t.armed || t.round != round || t.stop; })) continue;
    report_hang(t.test, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t.started).count());
  }
  return nullptr;
}

// Lock held. A plain host thread, made without the C++ allocator: the
// caller may be firmware by now.
void start_thread(HangTimer& t) {
  if (t.running) return;
  t.stop = false;
  t.running = pthread_create(&t.thread, nullptr, watch_tests, nullptr) == 0;
}

// Lock held.
void arm(HangTimer& t, const ::testing::TestInfo* test) {
  start_thread(t);
  t.armed = true;
  t.test = test;
  ++t.round;
  t.started = Clock::now();
  t.cv.notify_all();
}

// A fork from a program whose only other thread is this one stays a fork of
// a single-threaded program (the race checker refuses threads in the child
// of a multi-threaded fork): the thread leaves before and comes back after,
// in the parent only.
bool g_was_running = false;
void before_fork() {
  HangTimer& t = hang_timer();
  std::unique_lock lock(t.m);
  g_was_running = t.running;
  if (!t.running) return;
  t.stop = true;
  t.cv.notify_all();
  lock.unlock();
  pthread_join(t.thread, nullptr);
  lock.lock();
  t.running = false;
}
void after_fork_in_parent() {
  HangTimer& t = hang_timer();
  std::lock_guard lock(t.m);
  if (g_was_running) start_thread(t);
}

bool death_test_child() {
  FILE* f = std::fopen("/proc/self/cmdline", "r");
  if (f == nullptr) return false;
  char text[4096];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  return memmem(text, n, "--gtest_internal_run_death_test", 31) != nullptr;
}

class HangListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    HangTimer& t = hang_timer();
    std::lock_guard lock(t.m);
    arm(t, &test);
  }

  // No allocation here: a test may leave this thread as firmware.
  void OnTestEnd(const ::testing::TestInfo&) override {
    HangTimer& t = hang_timer();
    std::lock_guard lock(t.m);
    t.armed = false;
    t.cv.notify_all();
  }
};

// In a death test's child, armed as its run starts: once every test is
// registered, so that the thread reads only what was made before it.
class ChildArm : public ::testing::Environment {
 public:
  void SetUp() override {
    HangTimer& t = hang_timer();
    std::lock_guard lock(t.m);
    arm(t, nullptr);
  }
};

[[maybe_unused]] const bool g_installed = [] {
  const int span_s = report_span_s();
  if (span_s == 0) return false;
  HangTimer& t = hang_timer();
  t.span_s = span_s;
  pthread_atfork(before_fork, after_fork_in_parent, nullptr);
  // This may be the program's first static initializer: no thread starts
  // here, before the tests it would read are registered.
  if (death_test_child()) {
    ::testing::AddGlobalTestEnvironment(new ChildArm);
  } else {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangListener);
  }
  return true;
}();

}  // namespace
