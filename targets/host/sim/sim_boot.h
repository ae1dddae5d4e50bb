// One boot of the firmware, in a child process of the supervisor: the chip,
// the board and the co-processor made for it from the options, the host's
// views, inputs and ports, then the firmware's own start.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sim_options.h"
#include "soc/host_chip.h"

// The firmware's mark of a set clock in backup register 0, and the time
// service's default zone, which the RTC's start keeps; the simulator's
// tests hold both to the firmware's own.
inline constexpr uint32_t kSimRtcMarker = 4337;
inline constexpr int32_t kSimDefaultZoneMinutes = 240;

// What a boot is for.
enum class SimBootKind {
  Normal,
  NewCard,   // partitions and formats a new card and writes its files
  Settings,  // writes the settings files of --wifi and --api-access on the card
};

// The run's device time over its boots: each boot's child writes where its
// clock stood at its end into a page it shares with the supervisor, which
// adds it up. Scripts' times and --run-for count in it.
struct SimRunClock {
  std::atomic<uint64_t> boot_end_ns{0};
};

// What the supervisor asks of one boot.
struct SimBoot {
  SimBootKind kind;
  bool tell;           // this boot's ports are the ones to tell the user about
  bool new_card;       // the card was set up in this run
  uint64_t start_ns;   // the run's device time at this boot's start
  SimRunClock* clock;  // where the boot leaves its clock at its end
};

// Runs the boot in this (child) process; it never returns.
[[noreturn]] void sim_boot_run(const SimOptions& o, const SimBoot& boot);
// The settings files of --wifi and --api-access.
std::vector<HostCardFile> sim_boot_settings_files(const SimOptions& o);
