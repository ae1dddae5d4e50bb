// The console over raw TCP on port 23 of every interface: no telnet
// negotiation, bytes pass both ways unchanged. Each connection gets its own
// thread "CliSocketClient" and its own shell on the registry "cli", joined
// by a pipe. Who is served follows the web API's access settings
// (remote_access): with access disabled only the addresses the API trusts,
// with a key those and clients that give the key first (a line, never
// echoed or logged; kCliSocketKeyTries tries, then the connection closes;
// kCliSocketKeyTimeoutMs to give it; an address that keeps giving wrong
// keys is refused for a while), with access enabled every client.
//
// How it works. All raw TCP calls and callbacks run in lwIP's worker; the
// client thread posts a function there and waits for it. What the peer sends
// goes into the shell's pipe only as far as the pipe has room: the rest
// waits in the client's own buffer, unacknowledged to TCP, so the peer's
// window closes and the worker never waits on a slow shell. The client's
// loop moves it on as the shell reads. The shell's output leaves in one
// write at a time, each after the previous one was acknowledged (TcpTxDone)
// or a poll found the stack ready again. The peer's FIN ends the input: the
// client ends its sending into the pipe after what came before it, which
// ends whatever reads it (the shell as on Ctrl+D, the co-processor's
// console, a nested shell, a command that runs until Ctrl+C), and the
// connection stays in CLOSE_WAIT for the output until the shell has ended. A few connections at
// once are served; one more is told so and closed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kCliSocketPort = 23;
// Connections served at once; the next is refused with kCliSocketRefusal.
constexpr size_t kCliSocketClientsMax = 4;
constexpr const char* kCliSocketRefusal = "Too many console connections, try again later\r\n";
// What an address the access settings do not admit reads before the close.
constexpr const char* kCliSocketForbidden = "Forbidden: the console follows the API's access settings\r\n";
constexpr int kCliSocketKeyTries = 3;
// A client that has not given the key within this much device time is told
// so and closed, as the web server ends a head that never comes.
constexpr uint32_t kCliSocketKeyTimeoutMs = 30'000;
constexpr const char* kCliSocketKeyTimedOut = "\r\nNo key given in time\r\n";
// What an address that gave too many wrong keys reads (cli_socket_guard.h).
constexpr const char* kCliSocketLockedOut = "Too many wrong keys, try again later\r\n";

typedef enum : uint32_t {
  CliSocketClientEventTcpTxDone = 1,
  CliSocketClientEventDisconnected = 2,
  CliSocketClientEventShellExit = 4,
} CliSocketClientEvent;

// Start hook: waits for the network stack and listens on port 23.
void cli_socket_on_system_start(void);
