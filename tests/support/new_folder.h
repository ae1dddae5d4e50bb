// A new data folder for the simulator without the cost of making one: in
// virtual time every new folder is the same but for its keys, and making
// one (the chip's first boot, the card's format, its assets, the keys)
// costs more than many a test. The first test after each build of the
// simulator makes a model beside it, under a lock, and every test copies
// that (the card image sparse, as the simulator leaves it).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "run_command.h"

// A whole file as text; empty when it cannot be read (the log a run left).
inline std::string firmware_read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `folder` as the simulator `sim` makes it new, with a card of `card_mib`
// MiB (0: the simulator's own size).
inline void make_firmware_folder(const std::string& sim, const std::string& folder, unsigned card_mib = 320) {
  namespace fs = std::filesystem;
  const std::string made_by =
      std::to_string(fs::last_write_time(sim).time_since_epoch().count()) + " " + std::to_string(fs::file_size(sim));
  const std::string model = sim + ".new-folder" +
                            (card_mib == 320 ? ""
                             : card_mib == 0 ? "-default-card"
                                             : "-card-" + std::to_string(card_mib));
  const int lock = open((model + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0) << model;
  // Held until the copy is whole: a test after a new build makes it again.
  std::unique_ptr<const int, void (*)(const int*)> unlock(&lock, [](const int* fd) { close(*fd); });
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  if (firmware_read_file(model + "/made-by") != made_by) {
    fs::remove_all(model);
    const std::string card = card_mib != 0 ? " --card-size " + std::to_string(card_mib) : "";
    CommandResult made = run_command(sim + " --data " + model + " --virtual-time --run-for 10 --no-view" + card +
                                         " --http-port 0 --console-port 0 --iperf-port 0 </dev/null 2>&1",
                                     false);
    if (made.status != 0) fs::remove_all(model);
    ASSERT_EQ(made.status, 0) << made.output;
    std::ofstream(model + "/made-by") << made_by;
  }
  fs::create_directories(folder);
  CommandResult copied =
      run_command("cp -a --sparse=always '" + model + "/.' '" + folder + "/' && rm '" + folder + "/made-by'");
  ASSERT_EQ(copied.status, 0) << copied.output;
}
