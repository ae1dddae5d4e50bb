// The console command "storage": listing, reading, writing, copying,
// digests, archive extraction, formatting and repartitioning of the card.
//
// "storage <cmd> <path> <args>": the sub-command name is looked up in a
// fixed table (an unknown one prints the usage), the path is one word or a
// quoted string, the rest belongs to the sub-command. Output goes to the
// command thread's standard output (the console); input that a sub-command
// waits for (answers, typed text, raw bytes) is read from the pipe itself.
// "format" and "mkfs" act only after a "y" or "Y"; a broken pipe ends them
// without acting. A successful "mkfs" resets the non-volatile block and
// restarts the device.
#pragma once

#include "containers/pipe.h"
#include "kova/core/string.h"

// A CliCommandExecuteCallback (table row: "storage", 2048 bytes, no flags).
void storage_command(PipeSide* pipe, KovaString* args, void* context);
