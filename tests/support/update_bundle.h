// Update bundles made as a release would make them on a computer: a stage
// program (a vector table, then filler), its CRC32 from Python's zlib, a
// manifest naming it, the file list from sha256sum, the manifest signed by
// openssl with a P-256 key, packed by GNU tar or bsdtar.
//
// Keys: a data folder that the simulator made has its own
// (update_data_key); a test that makes its chip's state itself makes one
// (update_make_key) and programs it into the folder's OTP
// (update_program_key), as the factory would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "run_command.h"

// The stage's vector table: the stack at the top of SRAM, the reset handler
// (Thumb) just after the table. The filler is never a line feed or a
// carriage return, so the bytes pass a scripted console unchanged.
inline std::string update_stage_image(size_t size, uint32_t seed = 1) {
  std::string image(size, '\0');
  std::mt19937 rng(seed);
  for (char& c : image) {
    c = static_cast<char>(rng() % 256);
    if (c == '\n' || c == '\r') c = ' ';
  }
  const uint32_t words[2] = {0x20270000u, 0x20000009u};
  for (size_t i = 0; i < 8 && i < size; ++i) image[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
  return image;
}

inline void update_host_put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// zlib's CRC32 of a host file, through Python: the peer's figure, not ours.
inline uint32_t update_zlib_crc32(const std::filesystem::path& path) {
  CommandResult r = run_command("python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' '" +
                                path.string() + "'");
  return r.status == 0 ? static_cast<uint32_t>(std::stoul(r.output)) : 0;
}

inline std::string update_manifest_json(uint32_t crc, const std::string& stage = "stage.bin", long long target = 52,
                                        int version = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"target\":" + std::to_string(target) + ",\"updater_stage\":\"" +
         stage + "\",\"updater_stage_crc32\":" + std::to_string(crc) +
         ",\"updater_resources\":\"resources\",\"update_name\":\"test update\"}";
}

// Packs the folder's contents (names relative to it) with `tool`, "tar"
// (GNU) or "bsdtar"; the tool's exit status.
inline int update_pack(const std::string& tool, const std::filesystem::path& folder, const std::filesystem::path& tar) {
  const std::string format = tool == "bsdtar" ? " --format ustar" : " --format gnu";
  return run_command(tool + format + " -cf '" + tar.string() + "' -C '" + folder.string() + "' .").status;
}

inline std::string update_host_get(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key of a data folder the simulator made: its chip holds its public half.
inline std::filesystem::path update_data_key(const std::filesystem::path& data_folder) {
  return data_folder / "update-key" / "private.pem";
}

// A new P-256 key at `pem` (made by openssl); empty path when it failed.
inline std::filesystem::path update_make_key(const std::filesystem::path& pem) {
  std::filesystem::create_directories(pem.parent_path());
  const CommandResult r = run_command("openssl ecparam -name prime256v1 -genkey -noout -out '" + pem.string() + "'");
  return r.status == 0 ? pem : std::filesystem::path();
}

// The public point (65 bytes) of the key at `pem`, as OTP holds it.
inline std::string update_key_point(const std::filesystem::path& pem) {
  const CommandResult r = run_command("openssl ec -in '" + pem.string() +
                                      "' -pubout -outform DER -conv_form uncompressed 2>/dev/null | tail -c 65 | "
                                      "od -An -v -tx1 | tr -d ' \\n'");
  std::string point;
  for (size_t i = 0; r.status == 0 && i + 1 < r.output.size(); i += 2) {
    point += static_cast<char>(std::stoi(r.output.substr(i, 2), nullptr, 16));
  }
  return point;
}

// The factory's step for a data folder whose chip has not started yet, or
// runs: the key's point at the start of its OTP area ("otp.bin"), which is
// blank (0xFF) elsewhere. False when the folder's OTP holds another key.
inline bool update_program_key(const std::filesystem::path& data_folder, const std::filesystem::path& pem) {
  const std::string point = update_key_point(pem);
  if (point.size() != 65) return false;
  const std::filesystem::path otp = data_folder / "otp.bin";
  std::string bytes = std::filesystem::exists(otp) ? update_host_get(otp) : std::string(512, '\xff');
  if (bytes.size() != 512) return false;
  if (bytes.compare(0, 65, point) == 0) return true;
  if (bytes.compare(0, 65, std::string(65, '\xff')) != 0) return false;
  bytes.replace(0, 65, point);
  std::filesystem::create_directories(data_folder);
  // Written in place: a running chip maps the file.
  std::fstream out(otp, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(otp, std::ios::binary | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A test's own update key for the chip of `data_folder`: made once beside
// its state files and programmed into its OTP.
inline std::filesystem::path update_test_key(const std::filesystem::path& data_folder) {
  const std::filesystem::path pem = data_folder / "test-update-key.pem";
  if (!std::filesystem::exists(pem)) update_make_key(pem);
  return update_program_key(data_folder, pem) ? pem : std::filesystem::path();
}

// The DER signature at `sig` with S in the lower half of P-256's order, as
// the device takes it (Python's integers: the peer's figure, not ours).
inline bool update_low_s(const std::filesystem::path& sig) {
  return run_command(
             "python3 -c 'import sys\n"
             "n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551\n"
             "d = open(sys.argv[1], \"rb\").read()\n"
             "r = int.from_bytes(d[4:4 + d[3]], \"big\")\n"
             "s = int.from_bytes(d[6 + d[3]:], \"big\")\n"
             "i = lambda x: bytes([2, (x.bit_length() + 8) // 8]) + x.to_bytes((x.bit_length() + 8) // 8, "
             "\"big\")\n"
             "b = i(r) + i(min(s, n - s))\n"
             "open(sys.argv[1], \"wb\").write(bytes([0x30, len(b)]) + b)' '" +
             sig.string() + "'")
             .status == 0;
}

// Signs the bundle in `folder` with `key`: the file list "files.sha256"
// (sha256sum of every file but the manifest, its signature and the list),
// the stage's and the list's SHA-256 added to the manifest (before its
// closing brace; then spaces up to `pad_to` bytes when given), and
// "update.json.sig" from openssl, S made low. False when a peer failed.
inline bool update_sign_folder(const std::filesystem::path& folder, const std::filesystem::path& key,
                               size_t pad_to = 0) {
  const std::string dir = "'" + folder.string() + "'";
  if (run_command("cd " + dir +
                  " && find . -type f ! -path ./update.json ! -path ./update.json.sig ! -path ./files.sha256"
                  " ! -path ./files.sha256.new"
                  " -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum -- >files.sha256.new && "
                  "mv files.sha256.new files.sha256")
          .status != 0) {
    return false;
  }
  std::string manifest = update_host_get(folder / "update.json");
  const std::string key_name = "\"updater_stage\":\"";
  const size_t at = manifest.find(key_name);
  const std::string stage =
      at == std::string::npos
          ? ""
          : manifest.substr(at + key_name.size(), manifest.find('"', at + key_name.size()) - at - key_name.size());
  auto sha256 = [&](const std::string& name) {
    const CommandResult r = run_command("cd " + dir + " && sha256sum -- '" + name + "'");
    return r.status == 0 ? r.output.substr(0, 64) : std::string(64, '0');
  };
  // A text that is no JSON object is signed as it is.
  const size_t close = manifest.rfind('}');
  if (close != std::string::npos)
    manifest.insert(close, ",\"updater_stage_sha256\":\"" + (stage.empty() ? std::string(64, '0') : sha256(stage)) +
                               "\",\"updater_files\":\"files.sha256\",\"updater_files_sha256\":\"" +
                               sha256("files.sha256") + "\"");
  if (pad_to > manifest.size()) manifest += std::string(pad_to - manifest.size(), ' ');
  update_host_put(folder / "update.json", manifest);
  return run_command("openssl dgst -sha256 -sign '" + key.string() + "' -out " + dir + "/update.json.sig " + dir +
                     "/update.json")
                 .status == 0 &&
         update_low_s(folder / "update.json.sig");
}

// A folder holding a stage of `stage_size` bytes, a resource file and a
// manifest for `target` with the stage's zlib CRC32, signed with `key`
// (none: unsigned).
inline bool update_bundle_folder(const std::filesystem::path& folder, const std::filesystem::path& key,
                                 size_t stage_size = 4096, long long target = 52) {
  update_host_put(folder / "stage.bin", update_stage_image(stage_size));
  update_host_put(folder / "resources" / "readme.txt", "resources of the update");
  update_host_put(folder / "update.json",
                  update_manifest_json(update_zlib_crc32(folder / "stage.bin"), "stage.bin", target));
  return key.empty() || update_sign_folder(folder, key);
}

// A forger's change to `bytes`: the byte at `at` + 4 changed, and the 4
// bytes from `at` so that the whole's CRC32 (zlib's) stays what it was,
// which a digest still tells.
inline void update_change_keeping_crc32(std::string& bytes, size_t at) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    table[i] = c;
  }
  auto forward = [&](uint32_t reg, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) reg = table[(reg ^ static_cast<uint8_t>(bytes[i])) & 0xFF] ^ (reg >> 8);
    return reg;
  };
  // One step back: the table entry is known by its top byte, unique to it.
  auto back = [&](uint32_t reg, uint8_t byte) {
    uint32_t i = 0;
    while ((table[i] >> 24) != (reg >> 24)) ++i;
    return ((reg ^ table[i]) << 8) | ((i ^ byte) & 0xFF);
  };
  const uint32_t end = forward(0xFFFFFFFFu, 0, bytes.size());
  bytes[at + 4] = static_cast<char>(bytes[at + 4] ^ 0xFF);
  const uint32_t start = forward(0xFFFFFFFFu, 0, at);
  uint32_t need = end;
  for (size_t i = bytes.size(); i > at + 4; --i) need = back(need, static_cast<uint8_t>(bytes[i - 1]));
  for (int i = 0; i < 4; ++i) need = back(need, 0);
  // Four bytes fed from a state act as that state XOR the bytes fed as zeros.
  const uint32_t patch = need ^ start;
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(patch >> (8 * i));
}

// Bundles the device must refuse, each with the text of its check: made in
// `folder` beside a good one's files, `key` being the chip's.
struct UpdateRefusedBundle {
  const char* name;
  const char* reason;
  void (*make)(const std::filesystem::path& folder, const std::filesystem::path& key);
};

inline void update_flip_byte(const std::filesystem::path& file, size_t at) {
  std::string bytes = update_host_get(file);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  update_host_put(file, bytes);
}

inline const std::vector<UpdateRefusedBundle>& update_refused_bundles() {
  namespace fs = std::filesystem;
  static const std::vector<UpdateRefusedBundle> bundles = {
      {"unsigned", "Bundle not signed", [](const fs::path& f, const fs::path&) { update_bundle_folder(f, {}); }},
      {"signed_by_another_key", "Bad signature",
       [](const fs::path& f, const fs::path&) {
         update_bundle_folder(f, update_make_key(f.parent_path() / (f.filename().string() + "-other.pem")));
       }},
      {"stage_changed_after_signing", "Stage integrity error",
       [](const fs::path& f, const fs::path& key) {
         update_bundle_folder(f, key);
         update_flip_byte(f / "stage.bin", 2000);
       }},
      {"stage_changed_keeping_crc32", "File digest mismatch",
       [](const fs::path& f, const fs::path& key) {
         update_bundle_folder(f, key);
         std::string bytes = update_host_get(f / "stage.bin");
         update_change_keeping_crc32(bytes, 2000);
         update_host_put(f / "stage.bin", bytes);
       }},
      {"file_added_after_signing", "File not in manifest",
       [](const fs::path& f, const fs::path& key) {
         update_bundle_folder(f, key);
         update_host_put(f / "resources" / "added.bin", "not signed");
       }},
      {"stage_without_vector_table", "Stage has no vector table",
       [](const fs::path& f, const fs::path& key) {
         update_bundle_folder(f, {});
         update_host_put(f / "stage.bin", std::string(64, '\0'));
         update_host_put(f / "update.json", update_manifest_json(update_zlib_crc32(f / "stage.bin")));
         update_sign_folder(f, key);
       }},
  };
  return bundles;
}
