// The files a new simulator card comes with: the user interface's
// animations, images and sounds, drawn here from simple shapes, colours and
// tones, with the names, sizes and formats the firmware expects on the card:
// ".anim" animations, the graphics library's ".bin" images (ARGB8888) and
// ".snd" sounds (raw mono signed 16-bit little-endian samples at 44.1 kHz).
// Besides them, the CA bundle of the fetch client (the computer's own CA
// certificates) and the web server's page (www/, host_web_page.h).
#pragma once

#include <string>
#include <vector>

#include "soc/host_chip.h"

struct HostAsset {
  std::string path;  // absolute storage path, "/ext/apps_assets/..."
  std::string bytes;
};

// The whole set, made on the first call.
const std::vector<HostAsset>& host_assets_all();
// The same set as the chip's card files (pointing into host_assets_all()).
const std::vector<HostCardFile>& host_assets_card_files();

// The factory's steps run openssl through the shell: its exit status, or
// kHostAssetsInterrupted when a signal ended it (Ctrl+C reaches openssl as
// well as the simulator), so an interrupted step is not taken for a broken one.
constexpr int kHostAssetsInterrupted = -2;
int host_assets_shell(const std::string& command);
