// The co-processor's radio test consoles, shared by the Bluetooth and Wi-Fi
// packet-error-rate tests: a connection through the console bridge, the
// counter lines the test prints, and what was typed.
//
// How it works. Two threads serve one connection. The event-loop thread
// makes a pipe, attaches one side to the bridge and moves what the
// co-processor prints (at most 512 bytes a time) into a receive stream;
// the worker reads that stream, collects a line (dropping "\r"; "\n" or
// ESC ends it) and parses it. A counter line is "<any> <name> <number>":
// the text up to the first delimiter is dropped, the next word must be one
// of the counter names, the word after it a decimal number, added to the
// counter ("rssi:" takes the last value). After each counter line the
// owner's callback runs on the worker thread. Typing goes straight into
// the pipe from the caller's thread. Freeing stops the worker, then the
// event-loop thread, which ends its bridge connection.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
  PerCliStatStartApp = 0,
  PerCliStatTxDones = 1,
  PerCliStatCrcFailCnt = 2,
  PerCliStatCrcPassCnt = 3,
  PerCliStatRssi = 4,
  PerCliStatCount = 5,
} PerCliStatIndex;

typedef struct {
  const char* name;  // as printed: "start_app:", "tx_dones:", ...
  int32_t value;
} PerCliStat;

// The counters with their names, all 0.
void per_cli_stats_reset(PerCliStat stats[PerCliStatCount]);
// Parses one line into `stats` (reset before); true for a counter line.
// Numbers out of range and other lines change nothing; sums stop at the
// int32 limits.
bool per_cli_parse_msg(PerCliStat stats[PerCliStatCount], const char* line, const char* delimiter);

typedef void (*PerCliCountersCallback)(const PerCliStat* stats, void* context);

typedef struct {
  const char* tag;          // the log tag of what is typed
  const char* worker_name;  // the threads' names
  const char* event_loop_name;
  PerCliCountersCallback on_counters;
  void* context;
} PerCliConfig;

typedef struct PerCli PerCli;

// Connects to the co-processor's console; null (logged at Error) when the
// bridge refuses, e.g. while another connection holds it.
PerCli* per_cli_alloc(const PerCliConfig* config);
// Stops the worker and ends the connection.
void per_cli_free(PerCli* cli);
// Types `text` as it is (the caller adds the line end), logged at Debug.
void per_cli_type(PerCli* cli, const char* text);
void per_cli_type_fmt(PerCli* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
void per_cli_reset_stats(PerCli* cli);
// Waits up to `timeout_ms`, in 10 ms steps, for "start_app:" to be non-zero.
bool per_cli_wait_started(PerCli* cli, uint32_t timeout_ms);
