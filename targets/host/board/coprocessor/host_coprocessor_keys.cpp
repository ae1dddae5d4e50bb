#include "board/coprocessor/host_coprocessor_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "board/coprocessor/host_coprocessor.h"
#include "console/host_console.h"
#include "console/host_input_script.h"
#include "kernel/kernel_controller.h"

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

// The same blanks around the words and between them.
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// Two words separated by blanks; false for any other count.
bool split(std::string_view line, std::string_view* first, std::string_view* second) {
  const size_t gap = line.find_first_of(kBlanks);
  if (gap == std::string_view::npos) return false;
  *first = line.substr(0, gap);
  *second = trim(line.substr(gap));
  return second->find_first_of(kBlanks) == std::string_view::npos;
}

enum : int { kPlain, kEscape, kCsi };

// A terminal sends no key release: a capital letter presses its key and
// keeps it held until the same capital again, or a click of that key.
void hold(HostCoprocessorKeyDecoder* decoder, HostCoprocessorButton button) {
  bool& held = decoder->held[button];
  held = !held;
  host_coprocessor_button(button, held);
}

void click(HostCoprocessorKeyDecoder* decoder, HostCoprocessorButton button) {
  decoder->held[button] = false;
  host_coprocessor_button_click(button);
}

void key(HostCoprocessorKeyDecoder* decoder, char c) {
  switch (c) {
    case '\r':
    case '\n':
    case 'o': click(decoder, HostCoprocessorButtonOk); break;
    case 0x7F:
    case '\b':
    case 'b': click(decoder, HostCoprocessorButtonBack); break;
    case 's': click(decoder, HostCoprocessorButtonStart); break;
    case 'O': hold(decoder, HostCoprocessorButtonOk); break;
    case 'B': hold(decoder, HostCoprocessorButtonBack); break;
    case 'S': hold(decoder, HostCoprocessorButtonStart); break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4': host_coprocessor_switch(c - '0'); break;
    default: break;
  }
}

void read_terminal(int fd, KernelInputSource* source) {
  HostCoprocessorKeyDecoder decoder;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    host_coprocessor_keys_feed(&decoder, buffer, static_cast<size_t>(n));
  }
  kernel_input_close(source);
  delete source;
}

// The line as text a terminal shows safely: other bytes as \xNN.
std::string escaped(std::string_view line) {
  std::string out;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      out += code;
    }
  }
  return out;
}

void apply_line(std::string_view text) {
  const std::string_view line = trim(text);
  if (!line.empty() && !host_coprocessor_keys_line(line)) {
    std::fprintf(stderr, "tavobar-sim: unknown input line '%s' ignored\n", escaped(line).c_str());
  }
}

// A line this long is no report; it is dropped whole.
constexpr size_t kMaxLine = 4096;

struct LineState {
  std::string line;       // the pieces of the line so far
  bool overlong = false;  // it went past kMaxLine
};

void script_line(void* context, std::string_view text, bool line_end) {
  auto* state = static_cast<LineState*>(context);
  if (!state->overlong) state->line.append(text);
  if (state->line.size() > kMaxLine) {
    if (!state->overlong) std::fprintf(stderr, "tavobar-sim: input line longer than %zu bytes ignored\n", kMaxLine);
    state->overlong = true;
    state->line.clear();
  }
  if (!line_end) return;
  if (!state->overlong) apply_line(state->line);
  state->line.clear();
  state->overlong = false;
}

void script_end(void* context) { delete static_cast<LineState*>(context); }

}  // namespace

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
  // The screen's words, as the arrows, the page and the API have them: "up"
  // takes a menu's highlight up, the encoder's -1 (the firmware's Down key).
  if ((word == "up" || word == "down") && action == "click") return host_coprocessor_encoder(word == "up" ? -1 : 1);
  // The encoder's own count, +1 being the firmware's Up key.
  if (word == "encoder") {
    const std::string count(action);
    char* end = nullptr;
    const long delta = (count.size() > 1 && (count[0] == '+' || count[0] == '-') && count[1] >= '0' && count[1] <= '9')
                           ? std::strtol(count.c_str(), &end, 10)
                           : 0;
    // The whole word is the count: a NUL inside it ends strtol's reading, not the word.
    if (end != count.c_str() + count.size() || delta == 0 || delta < -32768 || delta > 32767) return false;
    return host_coprocessor_encoder(static_cast<int>(delta));
  }
  if (word == "switch" && action.size() == 1 && action[0] >= '0' && action[0] < '0' + kHostCoprocessorSwitchPositions) {
    return host_coprocessor_switch(action[0] - '0');
  }
  return false;
}

void host_coprocessor_keys_feed(HostCoprocessorKeyDecoder* decoder, const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    switch (decoder->state) {
      case kPlain:
        if (c == 0x1B) {
          decoder->state = kEscape;
        } else {
          key(decoder, c);
        }
        break;
      case kEscape:
        // ESC [ A and ESC O A (the terminal's application mode) alike.
        decoder->state = (c == '[' || c == 'O') ? kCsi : kPlain;
        break;
      case kCsi:
        if (c >= 0x40 && c <= 0x7E) {  // the sequence's final byte
          // The encoder's +1 is the firmware's Up key, which takes a menu's
          // highlight to the next item, below: the arrows follow the screen.
          if (c == 'A') host_coprocessor_encoder(-1);
          if (c == 'B') host_coprocessor_encoder(1);
          decoder->state = kPlain;
        }
        break;
      default: decoder->state = kPlain; break;
    }
  }
}

void host_coprocessor_keys_start_terminal(int fd) {
  // In the background of a shell the terminal is the shell's: reading it,
  // or changing its mode, would stop this process.
  if (isatty(fd) && !host_console_terminal_owned(fd)) return;
  termios settings{};
  if (isatty(fd) && tcgetattr(fd, &settings) == 0) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &settings);
  }
  // A person at the keys: they count when they come.
  auto* source = new KernelInputSource{};
  kernel_input_open(source, "keys");
  std::thread(read_terminal, fd, source).detach();
}

bool host_coprocessor_keys_start_lines(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // Read and write keeps a named pipe open between writers: no end of file
  // when one script closes it, so the next one can write.
  const int fd = ::open(path, S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY);
  if (fd < 0) return false;
  // In virtual time the clock waits for the first line, a named pipe's too:
  // a script that starts the simulator and then writes gets its keys in.
  HostScript* script = host_script_open("input", true, HostScriptSink{script_line, script_end, new LineState});
  // A file is read again at each boot, a pipe's lines are gone once read.
  if (!S_ISFIFO(st.st_mode)) host_script_replay(script);
  host_script_read_waiting(script, fd);
  std::thread(host_script_read, script, fd).detach();
  return true;
}
