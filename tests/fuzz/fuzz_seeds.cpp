// fuzz_seeds OUT PLAIN.tar TREE.tar: the seeds that need the firmware's
// peers: streams from the test encoder, compressed archives, link frames
// from the co-processor's codec, console and settings texts.
// fuzz_seeds --exfat IMAGE: fills an image made by mkfs.exfat with a small
// tree through the tests' own exFAT writer (no distribution tool writes
// files into exFAT).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exfat_peer.h"
#include "heatshrink_test_encoder.h"
#include "host_coprocessor_frame.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once in main from OUT, before the first seed call; the --exfat branch returns without using
// it.
fs::path g_out;

// Each target gets its own directory under OUT, created on demand. A second seed with the same
// target and name replaces the first, so names must differ within a target.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void seed(const std::string& target, const std::string& name, const std::string& text) {
  seed(target, name, Bytes(text.begin(), text.end()));
}

Bytes read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators copy raw bytes, with no whitespace skipped. A file that cannot be
  // opened gives an empty result.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A link frame as the fuzz target's input takes it, from the codec's frame.
Bytes frame_record(uint8_t channel, const Bytes& data) {
  HostCoprocessorFrame f = host_coprocessor_frame_encode(channel, data);
  auto view = host_coprocessor_frame_decode(f);
  // The length byte counts the data as decoded, not the argument passed in, and holds at most 255.
  Bytes r{view->status, 0xFF, 0xFF, static_cast<uint8_t>(view->data.size())};
  r.insert(r.end(), view->data.begin(), view->data.end());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--exfat") {
    ExfatPeer peer(argv[2]);
    if (!peer.valid()) return 1;
    uint32_t apps = peer.add_dir(peer.root(), "apps_data");
    uint32_t clock = peer.add_dir(apps, "clock");
    std::string json = "{\"brightness\": 40}\n";
    peer.add_file(clock, "settings.json", Bytes(json.begin(), json.end()));
    peer.add_file(peer.root(), "readme.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    // The name is 31 characters, and an exFAT name entry holds 15, so it spans three entries.
    peer.add_file(peer.root(), "a long name, with Latin-1 \xc3\xa9.bin", Bytes(9000, 'a'), true);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT PLAIN.tar TREE.tar\n");
    return 2;
  }
  g_out = argv[1];
  Bytes plain = read(argv[2]), tree = read(argv[3]);
  const std::string text = "The quick brown fox, the quick brown fox, aaaaaaaaaaaaaaaaaaaaaaaa jumps.";
  // Window and look-ahead bits. {4, 3} and {15, 14} are the smallest and largest pairs heatshrink
  // takes; the look-ahead must stay below the window.
  const std::pair<uint8_t, uint8_t> params[] = {{8, 4}, {10, 5}, {4, 3}, {15, 14}};
  int i = 0;
  for (auto [w, l] : params) {
    for (const Bytes& input : {Bytes(text.begin(), text.end()), plain}) {
      Bytes stream = hs_encode(input, w, l);
      // The three bytes fuzz_lz_decoder takes off first: window, look-ahead, cutting seed. The
      // seed wraps at 256, so stream 7 gets 259 - 256 = 3.
      Bytes head{w, l, static_cast<uint8_t>(i * 37)};
      seed("lz_decoder", "stream" + std::to_string(i), cat(head, stream));
      seed("compress_stream", "stream" + std::to_string(i), cat(head, stream));
      ++i;
    }
  }
  seed("tar_extract", "plain", cat({0}, plain));
  seed("tar_extract", "tree", cat({0}, tree));
  // The leading 1 marks a compressed archive, 0 a plain one. Encoder and file wrapper are given
  // the same bit pair.
  seed("tar_extract", "tree-ths", cat({1}, hs_file(hs_encode(tree, 10, 5), 10, 5)));
  seed("tar_extract", "plain-ths", cat({1}, hs_file(hs_encode(plain, 8, 4), 8, 4)));

  // Channel 0: a press and release of Ok, the switch, the encoder; channel
  // 4: console Data and a Disconnect.
  Bytes keys = cat(cat(frame_record(0, {0, 0, 0, 0}), frame_record(0, {0, 0, 0, 1})),
                   cat(frame_record(0, {1, 0, 2, 0}), frame_record(0, {2, 0, 0xFD, 0xFF})));
  seed("intercom", "keys", keys);
  std::string out = "device_info\r\nfirmware: 1.2.3\r\n>: ";
  // The type sits in the top two bits and the length in the low six: 128 | 33 = 161 here. Text
  // over 63 bytes would spill into the type.
  Bytes console{static_cast<uint8_t>(2 << 6 | out.size())};
  console.insert(console.end(), out.begin(), out.end());
  seed("intercom", "console", cat(frame_record(4, console), frame_record(4, {1 << 6})));
  seed("intercom", "open", frame_record(17, {4}));

  seed("cli_shell", "lines", std::string("args 12 \"two words\" three 0x10\rhelp\r\033[A\033[D\x7f\rargs \"open\r"));
  // Ctrl-Left, Delete, Ctrl-W, tabs, Down, Home, End, and Ctrl-C last.
  seed("cli_shell", "edit", std::string("abc\033[1;5D\033[3~\x17\t\tar\t\r\033[B\033[H\033[F\x03"));
  seed("cli_shell", "exit", std::string("a -5 +7 999999999999\rexit\r"));

  // The key, a NUL, the file.
  auto settings = [](const std::string& key, const std::string& file) { return key + '\0' + file; };
  // The NUL survives because the helper joins std::strings; a single literal holding it would be
  // cut there when converted.
  seed("json_config", "settings", settings("brightness", R"({"brightness": 40, "name": "desk", "enabled": true})"));
  seed("json_config", "nested", settings("a", R"({"a": [1, 2, {"b": null}], "volume": 0.5, "A": "x"})"));
  seed("json_config", "broken", settings("name", R"({"name": "unterminated)"));

  for (const char* t : {"42", "-2147483648", "0x1F", "0b101", "017", "  +9", "4294967295", "99999999999", "--1"}) {
    // i carries on from the eight streams, so these are n8 to n16.
    seed("strint", std::string("n") + std::to_string(i++), cat({0}, Bytes(t, t + std::strlen(t))));
  }
  // "0b1" is binary 1 with a prefix, but also three hex digits worth 177.
  seed("strint", "base16", cat({16}, Bytes{'0', 'b', '1'}));

  // By the model in fuzz_per_cli, tx_dones ends at 5 + 7 = 12, while rssi is replaced and ends at
  // -47. The first line has one word after its space and changes nothing.
  seed("per_cli", "ble",
       std::string("917>: ble_per_test\r\nble_per_test: start_app: 1\r\nble_per_test: tx_dones: 5\r\n"
                   "x tx_dones: 7\nx rssi: -40\r\nx rssi: -47\n"));
  // The sum 2147483647 + 9 stays at the limit, doubled spaces still give -3, and ESC ends that
  // line. "5x" is no number. In the last line the leading space makes "x" the name, so nothing is
  // counted.
  seed("per_cli", "odd",
       std::string("x crc_pass_cnt: 2147483647\nx crc_pass_cnt: 9\nx  crc_fail_cnt:  -3 z\x1b"
                   "x rssi: 5x\nnospace\n x tx_dones: 99999999999\n"));

  // A piece-size seed, then the script or the keys.
  seed("input_script", "timed",
       std::string("\x05ok click\n@1500 back press\r\n@1600 back release\r@20 up click\nswitch 3"));
  // 18446744073709 times 1,000,000 still fits in 64 unsigned bits; 18446744073710 times that does
  // not.
  seed("input_script", "late", std::string("\x01@18446744073709 ok click\n@18446744073710 x\n\n@7\tlast\n"));
  seed("key_lines", "lines",
       std::string("\x03ok click\n  back press \r\nstart\trelease\nup click\ndown click\nswitch 4\nswitch 5\n"));
  // Arrows come in both the ESC [ and ESC O forms. A hex escape swallows any hex digits after it,
  // so the character following each one here must not be a hex digit.
  seed("key_lines", "terminal", std::string("\x09o\rb\x7fs0\x1b[A\x1bOB\x1b[1;5C\x1bx4"));
  return 0;
}
