// Pieces of the simulator's console scripts and of reading what a run left.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The simulated access point's network, as the Wi-Fi service's settings
// file "/ext/apps_data/wifi/settings.json" names it: joined at boot.
inline constexpr const char* kSimWifiSettings =
    R"({"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})";

// The lines that replace the card's file `path` with `text` (one line of
// text at most: the console turns line ends into carriage returns).
inline std::string sim_script_write_file(const std::string& path, const std::string& text) {
  return "storage remove " + path + "\nstorage write_chunk " + path + " " + std::to_string(text.size()) + "\n" + text +
         "\n";
}

// A whole host file as bytes; empty when it cannot be read.
inline std::string sim_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
