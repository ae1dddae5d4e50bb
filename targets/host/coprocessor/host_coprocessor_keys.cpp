/*
 * Turns host keystrokes and text lines into button, encoder and switch actions on the co-processor
 * model. Two start functions each open a kernel input source and detach a reader thread. The
 * terminal reader passes raw bytes through a decoder that keeps its state between reads; the line
 * reader collects bytes up to a line feed and parses whole lines. Both end in the same model
 * calls, and each closes its source when its input ends or fails.
 */
#include "coprocessor/host_coprocessor_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "coprocessor/host_coprocessor.h"
#include "kernel/kernel.h"

namespace {

struct ButtonName {
  std::string_view name;
  HostCoprocessorButton button;
};
constexpr ButtonName kButtons[] = {
    {"ok", HostCoprocessorButtonOk},
    {"back", HostCoprocessorButtonBack},
    {"start", HostCoprocessorButtonStart},
};

std::string_view trim(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  // The last search cannot fail, as a non-blank was found above: " ok press\r" has start 1 and
  // last 8, so 8 characters remain.
  return s.substr(start, s.find_last_not_of(" \t\r\n") - start + 1);
}

// Two words separated by blanks; false for any other count.
bool split(std::string_view line, std::string_view* first, std::string_view* second) {
  // Relies on a trimmed line: a leading blank would give an empty first word.
  const size_t gap = line.find_first_of(" \t");
  if (gap == std::string_view::npos) return false;
  *first = line.substr(0, gap);
  *second = trim(line.substr(gap));
  return second->find_first_of(" \t") == std::string_view::npos;
}

enum : int { kPlain, kEscape, kCsi };

// A terminal reports no key release, so buttons can only be clicked here, not held.
void key(char c) {
  switch (c) {
    case '\r': case '\n': case 'o': case 'O': host_coprocessor_button_click(HostCoprocessorButtonOk); break;
    case 0x7F: case '\b': case 'b': case 'B': host_coprocessor_button_click(HostCoprocessorButtonBack); break;
    case 's': case 'S': host_coprocessor_button_click(HostCoprocessorButtonStart); break;
    case '0': case '1': case '2': case '3': case '4': host_coprocessor_switch(c - '0'); break;
    default: break;
  }
}

// Open while keys may still come, so that waiting tasks are no deadlock.
KernelInputSource g_terminal_source;
KernelInputSource g_lines_source;

void read_terminal(int fd) {
  HostCoprocessorKeyDecoder decoder;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read; without the retry it would pass for the end of input and
    // close the source.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kernel_input_close(&g_terminal_source);
      return;
    }
    host_coprocessor_keys_feed(&decoder, buffer, static_cast<size_t>(n));
  }
}

void read_lines(int fd) {
  std::string pending;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // `line` points into `pending`, so the erase has to wait until the loop's step, after the last
    // use.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string_view line = trim(std::string_view(pending).substr(0, end));
      if (!line.empty() && !host_coprocessor_keys_line(line)) {
        std::fprintf(stderr, "tavobar-sim: unknown input line '%.*s' ignored\n", static_cast<int>(line.size()),
                     line.data());
      }
    }
    // A line without end that grows without end is not a report.
    if (pending.size() > 4096) pending.clear();
  }
  kernel_input_close(&g_lines_source);
  ::close(fd);
}

}  // namespace

// False means either that the line was not understood or that the model call returned false;
// read_lines reports both alike.
bool host_coprocessor_keys_line(std::string_view line) {
  std::string_view word, action;
  if (!split(trim(line), &word, &action)) return false;
  for (const ButtonName& b : kButtons) {
    if (word != b.name) continue;
    if (action == "press") return host_coprocessor_button(b.button, true);
    if (action == "release") return host_coprocessor_button(b.button, false);
    if (action == "click") return host_coprocessor_button_click(b.button);
    return false;
  }
  if ((word == "up" || word == "down") && action == "click") return host_coprocessor_encoder(word == "up" ? 1 : -1);
  // The length check keeps "switch 10" from being taken as position 1.
  if (word == "switch" && action.size() == 1 && action[0] >= '0' && action[0] < '0' + kHostCoprocessorSwitchPositions) {
    return host_coprocessor_switch(action[0] - '0');
  }
  return false;
}

// An arrow key split over two reads still decodes, since the state lives in `decoder`. ESC [ 1 ; 5
// A skips the parameters, which lie below 0x40, and turns the encoder by 1 at the A.
void host_coprocessor_keys_feed(HostCoprocessorKeyDecoder* decoder, const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    switch (decoder->state) {
      case kPlain:
        if (c == 0x1B) {
          decoder->state = kEscape;
        } else {
          key(c);
        }
        break;
      case kEscape:
        // ESC [ A and ESC O A (the terminal's application mode) alike.
        decoder->state = (c == '[' || c == 'O') ? kCsi : kPlain;
        break;
      case kCsi:
        if (c >= 0x40 && c <= 0x7E) {  // the sequence's final byte
          if (c == 'A') host_coprocessor_encoder(1);
          if (c == 'B') host_coprocessor_encoder(-1);
          decoder->state = kPlain;
        }
        break;
      default: decoder->state = kPlain; break;
    }
  }
}

void host_coprocessor_keys_start_terminal(int fd) {
  termios settings{};
  if (isatty(fd) && tcgetattr(fd, &settings) == 0) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Reads block until one byte is there, so a result of 0 can mean the end of input.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &settings);
  }
  // Opened before the thread starts, so the reader's close cannot come first.
  kernel_input_open(&g_terminal_source, "terminal keys");
  std::thread(read_terminal, fd).detach();
}

bool host_coprocessor_keys_start_lines(const char* path) {
  struct stat st{};
  // The type must be known before opening: a read-only open of a pipe would block the caller until
  // a writer came.
  if (stat(path, &st) != 0) return false;
  // Read and write keeps a named pipe open between writers: no end of file
  // when one script closes it, so the next one can write.
  const int fd = ::open(path, S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY);
  if (fd < 0) return false;
  kernel_input_open(&g_lines_source, "input lines");
  // The thread owns `fd` from here and closes it.
  std::thread(read_lines, fd).detach();
  return true;
}
