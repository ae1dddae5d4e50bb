// The simulator's key readers against models of their rules, with the
// co-processor's report calls recorded in their place:
// - the input lines (--input, one report a line): only the forms of
//   host_coprocessor_keys.h report, exactly once, anything else nothing;
// - the terminal's key bytes: the same reports whatever the pieces the
//   bytes come in (an escape sequence may be split anywhere).
//
// Input: a seed for the terminal's piece sizes, then text; its lines (split
// at LF) are the input lines, and all of it is the terminal's bytes.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_keys.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

namespace {

std::vector<std::string> g_reports;

void report(std::string what) { g_reports.push_back(std::move(what)); }

constexpr std::string_view kBlanks = " \t\r\n";

// "surrounding blanks ignored", two words between blanks.
std::vector<std::string> line_model(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const size_t start = line.find_first_not_of(kBlanks, at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(kBlanks, start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  if (words.size() != 2) return {};
  const std::string_view word = words[0], action = words[1];
  if (word == "ok" || word == "back" || word == "start") {
    if (action == "press" || action == "release" || action == "click") {
      return {std::string(word) + " " + std::string(action)};
    }
    return {};
  }
  // The screen's words: "up" takes a menu's highlight up, the encoder's -1.
  if ((word == "up" || word == "down") && action == "click") return {word == "up" ? "encoder -1" : "encoder 1"};
  // The encoder's own count: a sign, then digits, not 0, within 16 bits.
  if (word == "encoder" && action.size() > 1 && (action[0] == '+' || action[0] == '-')) {
    long count = 0;
    for (const char ch : action.substr(1)) {
      if (ch < '0' || ch > '9') return {};
      count = std::min(count * 10 + (ch - '0'), 100000L);
    }
    if (action[0] == '-') count = -count;
    if (count == 0 || count < -32768 || count > 32767) return {};
    return {"encoder " + std::to_string(count)};
  }
  if (word == "switch" && action.size() == 1 && action[0] >= '0' && action[0] <= '4') {
    return {"switch " + std::string(action)};
  }
  return {};
}

// The terminal's keys: Enter (CR, LF), o Ok; Backspace (DEL, BS), b Back; s
// Start; O, B, S press their key and the same capital again releases it (a
// click of the key lets go of it too); 0..4 the switch; ESC [ or ESC O,
// then parameters up to a final byte 0x40..0x7E: A up (encoder -1), B down
// (+1), any other nothing; ESC and any other byte: nothing.
std::vector<std::string> terminal_model(std::string_view bytes) {
  std::vector<std::string> out;
  bool held[3] = {};  // ok, back, start
  const char* names[3] = {"ok", "back", "start"};
  auto click = [&](int b) {
    held[b] = false;
    out.push_back(std::string(names[b]) + " click");
  };
  auto hold = [&](int b) {
    held[b] = !held[b];
    out.push_back(std::string(names[b]) + (held[b] ? " press" : " release"));
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == 0x1B) {
      if (i + 1 >= bytes.size()) break;
      const char kind = bytes[++i];
      if (kind != '[' && kind != 'O') continue;  // ESC and one byte: nothing
      while (++i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) {
      }
      if (i >= bytes.size()) break;
      // The Up arrow turns the encoder back, so that a menu's highlight moves up.
      if (bytes[i] == 'A') out.push_back("encoder -1");
      if (bytes[i] == 'B') out.push_back("encoder 1");
      continue;
    }
    switch (c) {
      case '\r':
      case '\n':
      case 'o': click(0); break;
      case 0x7F:
      case '\b':
      case 'b': click(1); break;
      case 's': click(2); break;
      case 'O': hold(0); break;
      case 'B': hold(1); break;
      case 'S': hold(2); break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4': out.push_back("switch " + std::string(1, c)); break;
      default: break;
    }
  }
  return out;
}

const char* button_name(HostCoprocessorButton b) {
  switch (b) {
    case HostCoprocessorButtonOk: return "ok";
    case HostCoprocessorButtonBack: return "back";
    case HostCoprocessorButtonStart: return "start";
  }
  return "?";
}

[[noreturn]] void disagree(std::string_view text, const std::vector<std::string>& got,
                           const std::vector<std::string>& want, const char* what) {
  std::fprintf(stderr, "input (%zu bytes):", text.size());
  for (unsigned char c : text) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\ngot:");
  for (const auto& r : got) std::fprintf(stderr, " [%s]", r.c_str());
  std::fprintf(stderr, "\nwant:");
  for (const auto& r : want) std::fprintf(stderr, " [%s]", r.c_str());
  std::fprintf(stderr, "\n");
  fuzz_fail_plain(what);
}

}  // namespace

// The co-processor's report calls, recorded.
bool host_coprocessor_button(HostCoprocessorButton button, bool pressed) {
  report(std::string(button_name(button)) + (pressed ? " press" : " release"));
  return true;
}
bool host_coprocessor_button_click(HostCoprocessorButton button) {
  report(std::string(button_name(button)) + " click");
  return true;
}
bool host_coprocessor_switch(int position) {
  report("switch " + std::to_string(position));
  return true;
}
bool host_coprocessor_encoder(int delta) {
  report("encoder " + std::to_string(delta));
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    g_reports.clear();
    const bool ok = host_coprocessor_keys_line(line);
    const std::vector<std::string> want = line_model(line);
    if (g_reports != want) disagree(line, g_reports, want, "an input line's reports differ from the rules");
    if (ok != !want.empty()) disagree(line, g_reports, want, "an input line's result differs from its reports");
    at = end + 1;
  }
  g_reports.clear();
  HostCoprocessorKeyDecoder decoder;
  FuzzChunks chunks(data[0]);
  for (size_t at = 0; at < text.size();) {
    const size_t n = chunks.next(text.size() - at);
    host_coprocessor_keys_feed(&decoder, text.data() + at, n);
    at += n;
  }
  const std::vector<std::string> want = terminal_model(text);
  if (g_reports != want) disagree(text, g_reports, want, "the terminal's reports differ from its key map");
  return 0;
}
