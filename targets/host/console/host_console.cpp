#include "console/host_console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/host_input_script.h"
#include "heap/host_heap.h"
#include "kernel/kernel_controller.h"

namespace {

// Past the chip's 148 vectors, so no model of the chip raises it.
constexpr uint32_t kConsoleException = 16 + 132 + 1;
constexpr uint8_t kConsolePriority = 14;

// Bytes waiting for the firmware, read from the front: a read moves an
// offset rather than the rest (a line of megabytes goes in 64 bytes at a
// time); what was read is dropped once it is half the buffer.
struct InputQueue {
  std::string bytes;
  size_t taken = 0;

  size_t size() const { return bytes.size() - taken; }
  bool empty() const { return size() == 0; }
  void append(const char* data, size_t n) { bytes.append(data, n); }
  size_t take(char* out, size_t capacity) {
    const size_t n = bytes.copy(out, std::min(capacity, size()), taken);
    taken += n;
    if (taken == bytes.size()) {
      bytes.clear();
      taken = 0;
    } else if (taken * 2 >= bytes.size()) {
      bytes.erase(0, taken);
      taken = 0;
    }
    return n;
  }
};

struct Model {
  std::mutex m;
  std::mutex writing;  // held while bytes go to output_fd, so they keep their order
  std::condition_variable output_ready;
  InputQueue input;
  std::string output;
  bool opened = false;
  bool input_ended = false;
  bool closed = false;
  bool closing = false;    // a close has begun (it holds device time once)
  uint64_t closed_ns = 0;  // the device time the firmware closed the connection
  int input_fd = -1;
  int output_fd = -1;
  HostConsoleVector vector = nullptr;
  void* vector_context = nullptr;
  HostConsoleClosed on_closed = nullptr;
  bool hang_up_final = false;
  bool raw = false;
  bool reading = false;  // the reader thread has started
  termios cooked{};
  char last_written = '\n';
  // Open from the connection's start until its output has gone out: till
  // then the simulator may still act on it (its end ends a run).
  KernelInputSource connection{};
};

// Output without a line feed waits this long for the rest of its line.
constexpr auto kPartialLineWait = std::chrono::milliseconds(20);

// The calls below that the firmware makes on its own threads open a
// HostContext: the model and its buffers are host memory, whose growth
// depends on host timing and must not show in the firmware heap.
Model& model() {
  HostContext host;
  static Model* m = new Model;  // outlives the threads that use it
  return *m;
}

struct SavedTerminal {
  bool valid = false;
  termios settings{};
};
SavedTerminal saved_terminal;

void dispatch(void*) {
  Model& m = model();
  HostConsoleVector vector;
  void* context;
  {
    std::lock_guard lock(m.m);
    vector = m.vector;
    context = m.vector_context;
  }
  if (vector != nullptr) vector(context);
}

void raise() {
  bool installed;
  {
    std::lock_guard lock(model().m);
    installed = model().vector != nullptr;
  }
  if (installed) kernel_interrupt_pend(kConsoleException, kConsolePriority, dispatch, nullptr);
}

void make_raw(Model& m) {
  if (m.input_fd < 0 || !host_console_terminal_owned(m.input_fd) || tcgetattr(m.input_fd, &m.cooked) != 0) return;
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

void write_all(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The bytes of `output` that may go out now: whole lines, or everything
// once the connection is closed.
size_t ready_bytes(const Model& m) {
  if (m.closed) return m.output.size();
  const size_t end = m.output.rfind('\n');
  return end == std::string::npos ? 0 : end + 1;
}

void writer_loop() {
  Model& m = model();
  std::unique_lock lock(m.m);
  for (;;) {
    m.output_ready.wait(lock, [&] { return !m.output.empty() || m.closed; });
    if (ready_bytes(m) == 0) {
      // A partial line: the rest of it may follow at once.
      const size_t before = m.output.size();
      m.output_ready.wait_for(lock, kPartialLineWait, [&] { return m.output.size() != before || m.closed; });
      if (m.output.size() != before && ready_bytes(m) == 0 && !m.closed) continue;
    }
    // The writing lock first (host_console_flush takes it so too).
    lock.unlock();
    std::unique_lock write_lock(m.writing);
    lock.lock();
    size_t n = ready_bytes(m);
    if (n == 0) n = m.output.size();
    std::string bytes = m.output.substr(0, n);
    m.output.erase(0, n);
    const bool closed = m.closed && m.output.empty();
    // The terminal's next line, the shell's or the log's, starts afresh.
    if (closed && (bytes.empty() ? m.last_written : bytes.back()) != '\n') bytes += "\r\n";
    if (!bytes.empty()) m.last_written = bytes.back();
    lock.unlock();
    write_all(m.output_fd, bytes.data(), bytes.size());
    write_lock.unlock();
    lock.lock();
    if (closed && m.output.empty()) {
      restore(m);
      HostConsoleClosed on_closed = m.on_closed;
      lock.unlock();
      if (on_closed != nullptr) on_closed();
      kernel_input_close(&m.connection);
      return;
    }
  }
}

// The script's bytes go on as they were sent: the shell ends a line at LF,
// CR or CR LF alike, and a payload (a chunk upload) keeps its line feeds.
// A last line without its end gets an LF.
void script_line(void*, std::string_view text, bool line_end) {
  host_console_feed(text.data(), text.size());
  if (line_end && (text.empty() || text.back() != '\r')) host_console_feed("\n", 1);
}

void script_lf_after_cr(void*) { host_console_feed("\n", 1); }

void script_end(void*) { host_console_feed_end(); }

// A person at a terminal: keys count when they come.
void terminal_loop(KernelInputSource* source) {
  Model& m = model();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(m.input_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    host_console_feed(buffer, static_cast<size_t>(n));
  }
  host_console_feed_end();
  kernel_input_close(source);
  delete source;
}

// Input is read from the moment the firmware takes the connection: a chip
// may reset before that (a new chip's first boot loads its option bytes),
// and what a boot has read dies with it, while what is unread stays in the
// file for the next boot.
void start_reading(int input_fd) {
  if (!isatty(input_fd)) {
    HostScript* script =
        host_script_open("console", true, HostScriptSink{script_line, script_end, nullptr, script_lf_after_cr});
    host_script_read_waiting(script, input_fd);
    std::thread(host_script_read, script, input_fd).detach();
  } else {
    auto* source = new KernelInputSource{};
    kernel_input_open(source, "console");
    std::thread(terminal_loop, source).detach();
  }
}

}  // namespace

void host_console_open(int input_fd, int output_fd, HostConsoleClosed closed) {
  Model& m = model();
  m.input_fd = input_fd;
  m.output_fd = output_fd;
  m.on_closed = closed;
  m.hang_up_final = closed != nullptr;
  m.opened = true;
  kernel_input_open(&m.connection, "console connection");
  make_raw(m);
  if (output_fd >= 0) std::thread(writer_loop).detach();
}

void host_console_feed(const void* data, size_t size) {
  Model& m = model();
  {
    std::lock_guard lock(m.m);
    m.input.append(static_cast<const char*>(data), size);
  }
  raise();
}

void host_console_feed_end() {
  Model& m = model();
  {
    std::lock_guard lock(m.m);
    m.input_ended = true;
  }
  raise();
}

void host_console_flush() {
  Model& m = model();
  if (m.output_fd < 0) return;
  std::lock_guard write_lock(m.writing);
  std::string bytes;
  {
    std::lock_guard lock(m.m);
    bytes.swap(m.output);
    // The run ends: so does the terminal's line.
    if ((bytes.empty() ? m.last_written : bytes.back()) != '\n') bytes += "\r\n";
    m.last_written = '\n';
  }
  write_all(m.output_fd, bytes.data(), bytes.size());
}

std::string host_console_take_output() {
  Model& m = model();
  std::lock_guard lock(m.m);
  std::string bytes;
  bytes.swap(m.output);
  return bytes;
}

uint64_t host_console_closed_at_ns() {
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.closed_ns;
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
  if (saved_terminal.valid && host_console_terminal_owned(STDIN_FILENO))
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal.settings);
}

bool host_console_terminal_owned(int fd) { return isatty(fd) && tcgetpgrp(fd) == getpgrp(); }

bool host_console_present() {
  HostContext host;
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.opened;
}

void host_console_set_vector(HostConsoleVector vector, void* context) {
  HostContext host;
  Model& m = model();
  bool start = false;
  {
    std::lock_guard lock(m.m);
    m.vector = vector;
    m.vector_context = context;
    start = vector != nullptr && m.input_fd >= 0 && !m.reading;
    if (start) m.reading = true;
  }
  if (start) start_reading(m.input_fd);
  raise();
}

size_t host_console_read(void* data, size_t capacity) {
  HostContext host;
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.input.take(static_cast<char*>(data), capacity);
}

size_t host_console_input_available() {
  HostContext host;
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.input.size();
}

bool host_console_hung_up() {
  HostContext host;
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.input_ended && m.input.empty();
}

bool host_console_hang_up_is_final() {
  HostContext host;
  Model& m = model();
  std::lock_guard lock(m.m);
  return m.hang_up_final;
}

void host_console_write(const void* data, size_t size) {
  HostContext host;
  Model& m = model();
  {
    std::lock_guard lock(m.m);
    m.output.append(static_cast<const char*>(data), size);
  }
  m.output_ready.notify_one();
}

void host_console_close() {
  HostContext host;
  Model& m = model();
  // The end it brings is timed from here: device time waits for the writer
  // to act on it, however late the host runs that thread (which lets go
  // once it has; the hold comes first, before the writer can see the close).
  bool first = false;
  {
    std::lock_guard lock(m.m);
    first = !m.closing;
    m.closing = true;
  }
  if (first && m.on_closed != nullptr && m.output_fd >= 0) kernel_input_hold(&m.connection, true);
  {
    std::lock_guard lock(m.m);
    m.closed = true;
    m.closed_ns = kernel_clock_now_ns();
    if (m.output_fd < 0) restore(m);
  }
  if (m.output_fd < 0) kernel_input_close(&m.connection);
  m.output_ready.notify_one();
}
