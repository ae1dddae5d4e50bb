// The bridge to the radio co-processor's console: the service
// "CliIntercomSrv" (record "cli_intercom") joins one local pipe at a time to
// that console over link channel 4. What is written into the pipe reaches
// the console as typed text; the console's output comes back through it.
//
// How it works. A channel-4 frame is one status byte (message type in bits
// 7-6, payload length in bits 5-0) and up to 63 payload bytes. The link's
// receive thread checks each frame and pushes console output into a 252-byte
// stream buffer; the bridge's event loop moves it on into the attached pipe,
// at most 126 bytes a move, and sends what arrives from the pipe as Data
// frames of up to 63 bytes. The calls below are synchronous requests through
// a queue of 4 events, served in order of arrival with the pipe's events.
//
// A connection from the caller's side: make a pipe; spawn with one side;
// write commands into the other side and read the answers; free that other
// side (the bridge sends Disconnect); join; free the spawned side. The
// spawned side must stay valid until the join has returned.
#pragma once

#include <cstdint>

#include "containers/pipe.h"
#include "kova/core/string.h"

#define RECORD_CLI_INTERCOM "cli_intercom"

typedef struct CliIntercom CliIntercom;

typedef enum : uint8_t {
  CliIntercomSpawnStatusOk = 0,
  CliIntercomSpawnStatusChannelTaken = 1,  // another connection is attached
  CliIntercomSpawnStatusTimeout = 2,       // the Spawn frame was not sent within 100 ms
} CliIntercomSpawnStatus;

// Attaches `pipe` (not null) and opens the co-processor's console on it.
// Only Ok leaves the pipe attached.
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe);
// Returns once no connection is attached: at once when there is none, else
// when the co-processor's Disconnect arrives or the caller's side is freed.
void cli_intercom_join(CliIntercom* cli_intercom);

// The service entry: builds the bridge and runs its loop for ever.
int32_t cli_intercom_srv(void* context);

// The console command "sl_cli": this console talks to the co-processor's
// console until that connection ends.
void cli_command_sl_cli(PipeSide* pipe, KovaString* args, void* context);

// Runs one command on the co-processor's console and puts its answer (what
// comes between the echoed line and the next prompt) into `output`. Each
// step (the first prompt, the echo, the answer) has a time-out: false, with
// `output` empty, when the console cannot be attached or a step does not
// come, so a silent or broken console is an error, never a hang.
bool cli_command_sl_cli_send_command_get_response(KovaString* output, const char* command);
