// The firmware side of the simulator's stdio console (console/host_console.h):
// one shell on the system registry "cli", joined to the console model by a
// pipe, as the TCP console joins a shell to each network connection.
//
// How it works. The model's interrupt, taken when the connection comes up,
// starts the thread "CliStdio" (through the timer task, as an interrupt
// cannot make threads). That thread runs the system start hooks the console
// needs, then one session: a shell with its greeting, and an event loop that
// moves input from the model into the pipe (never more than the pipe has
// room for, so it never waits on the shell) and the shell's output into the
// model. The session ends with the shell ("exit", Ctrl+D); the connection
// is then closed and the thread stays idle.
#pragma once

// The console model's vector: connection up, input waiting.
void cli_stdio_isr(void);
