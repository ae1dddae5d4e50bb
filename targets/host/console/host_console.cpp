#include "console/host_console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"

namespace {

// Past the chip's 148 vectors, so no model of the chip raises it.
constexpr uint32_t kConsoleException = 16 + 132 + 1;
constexpr uint8_t kConsolePriority = 14;

struct Model {
  std::mutex m;
  std::condition_variable output_ready;
  std::string input;
  std::string output;
  bool closed = false;
  int input_fd = -1;
  int output_fd = -1;
  HostConsoleVector vector = nullptr;
  bool raw = false;
  termios cooked{};
};

Model& model() {
  static Model* m = new Model;  // outlives the threads that use it
  return *m;
}

struct SavedTerminal {
  bool valid = false;
  termios settings{};
};
SavedTerminal saved_terminal;

void dispatch(void*) {
  HostConsoleVector vector = model().vector;
  if (vector != nullptr) vector();
}

void raise() { kernel_interrupt_pend(kConsoleException, kConsolePriority, dispatch, nullptr); }

void make_raw(Model& m) {
  if (m.input_fd < 0 || !isatty(m.input_fd) || tcgetattr(m.input_fd, &m.cooked) != 0) return;
  termios raw = m.cooked;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  m.raw = tcsetattr(m.input_fd, TCSANOW, &raw) == 0;
}

void restore(Model& m) {
  if (m.raw) tcsetattr(m.input_fd, TCSANOW, &m.cooked);
  m.raw = false;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void writer_loop() {
  Model& m = model();
  std::unique_lock lock(m.m);
  for (;;) {
    m.output_ready.wait(lock, [&] { return !m.output.empty() || m.closed; });
    std::string bytes;
    bytes.swap(m.output);
    const bool closed = m.closed;
    lock.unlock();
    write_all(m.output_fd, bytes);
    lock.lock();
    if (closed && m.output.empty()) {
      restore(m);
      return;
    }
  }
}

// Open while console bytes may still come, so that waiting tasks are no
// deadlock.
KernelInputSource g_source;

void reader_loop() {
  Model& m = model();
  while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  raise();
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(m.input_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kernel_input_close(&g_source);
      return;  // end of input: the connection stays, nothing more comes
    }
    host_console_feed(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

void host_console_open(int input_fd, int output_fd, HostConsoleVector vector) {
  Model& m = model();
  m.input_fd = input_fd;
  m.output_fd = output_fd;
  m.vector = vector;
  make_raw(m);
  if (output_fd >= 0) std::thread(writer_loop).detach();
  if (input_fd >= 0) {
    kernel_input_open(&g_source, "console");
    std::thread(reader_loop).detach();
  } else if (kernel_scheduler_running()) {
    raise();
  } else {
    std::thread([] {
      while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      raise();
    }).detach();
  }
}

void host_console_feed(const void* data, size_t size) {
  Model& m = model();
  {
    std::lock_guard lock(m.m);
    m.input.append(static_cast<const char*>(data), size);
  }
  raise();
}

std::string host_console_take_output() {
  Model& m = model();
  std::lock_guard lock(m.m);
  std::string bytes;
  bytes.swap(m.output);
  return bytes;
}

bool host_console_is_closed() {
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.closed;
}

void host_console_terminal_save() {
  saved_terminal.valid = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal.settings) == 0;
}

void host_console_terminal_restore() {
  if (saved_terminal.valid) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal.settings);
}

size_t host_console_read(void* data, size_t capacity) {
  Model& m = model();
  std::lock_guard lock(m.m);
  const size_t n = std::min(capacity, m.input.size());
  m.input.copy(static_cast<char*>(data), n);
  m.input.erase(0, n);
  return n;
}

size_t host_console_input_available() {
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.input.size();
}

void host_console_write(const void* data, size_t size) {
  Model& m = model();
  {
    std::lock_guard lock(m.m);
    m.output.append(static_cast<const char*>(data), size);
  }
  m.output_ready.notify_one();
}

void host_console_close() {
  Model& m = model();
  {
    std::lock_guard lock(m.m);
    m.closed = true;
    if (m.output_fd < 0) restore(m);
  }
  m.output_ready.notify_one();
}
