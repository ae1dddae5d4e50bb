// Inside the co-processor model: the table of channel handlers and what a
// handler may call. Handlers run with the model locked, from the chip's
// wire or the kernel's clock: they must not block.
#pragma once

#include <cstdint>
#include <span>

#include "board/coprocessor/host_coprocessor.h"

struct HostCoprocessorChannelOps {
  // A fresh co-processor (attach).
  void (*reset)();
  // A valid data frame from the device; null: only counted and kept.
  void (*receive)(std::span<const uint8_t> data);
};

// The handlers of channels 0 to 7, by channel id; null entries only count.
extern const HostCoprocessorChannelOps* const host_coprocessor_channel_ops[8];

extern const HostCoprocessorChannelOps host_coprocessor_input_ops;
extern const HostCoprocessorChannelOps host_coprocessor_console_ops;
extern const HostCoprocessorChannelOps host_coprocessor_lights_ops;
extern const HostCoprocessorChannelOps host_coprocessor_ble_ops;
extern const HostCoprocessorChannelOps host_coprocessor_matter_ops;
extern const HostCoprocessorChannelOps host_coprocessor_wifi_ops;
extern const HostCoprocessorChannelOps host_coprocessor_wifi_data_ops;
extern const HostCoprocessorChannelOps host_coprocessor_backup_ops;

// Sends `data` on `channel` in frames of at most 1019 bytes; they wait in the
// channel's queue until the device has opened it. Model locked.
void host_coprocessor_send(uint8_t channel, std::span<const uint8_t> data);
const HostCoprocessorConfig& host_coprocessor_config();
// Runs `work` with the model locked at `at_ns` on the kernel's clock (now
// if past); from any thread.
void host_coprocessor_post(uint64_t at_ns, void (*work)(uint64_t arg), uint64_t arg);
// The console's state for introspection. Model locked.
bool host_coprocessor_console_session();
