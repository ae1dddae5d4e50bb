// Update bundles made as a release would make them on a computer: a stage
// program (a vector table, then filler), its CRC32 from Python's zlib, a
// manifest naming it, packed by GNU tar or bsdtar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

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

// A folder holding a stage of `stage_size` bytes, a resource file and a
// manifest for `target` with the stage's zlib CRC32.
inline void update_bundle_folder(const std::filesystem::path& folder, size_t stage_size = 4096, long long target = 52) {
  update_host_put(folder / "stage.bin", update_stage_image(stage_size));
  update_host_put(folder / "resources" / "readme.txt", "resources of the update");
  update_host_put(folder / "update.json",
                  update_manifest_json(update_zlib_crc32(folder / "stage.bin"), "stage.bin", target));
}

inline std::string update_host_get(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
