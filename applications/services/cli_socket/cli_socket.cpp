#include "cli_socket/cli_socket.h"
#include "cli_socket/cli_socket_guard.h"
#include "cli_socket/cli_socket_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell.h"
#include "cli_t52/cli_t52.h"
#include "containers/pipe.h"
#include "kova/core/check.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/event_loop_timer.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "lwip/ip_addr.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "network/network.h"
#include "toolbox/remote_access/remote_access.h"

#define TAG_SERVER "CliSocketServer"
#define TAG_CLIENT "CliSocketClient"

namespace {

constexpr size_t kPipeSize = 1024;
constexpr uint32_t kStackSize = 2048;
constexpr u8_t kListenBacklog = 32;
// How often input waiting for room in the shell's pipe is offered again.
constexpr uint32_t kInputRetryMs = 10;
// lwIP's poll runs every this many half seconds: a write the stack refused
// for lack of memory is tried again then.
constexpr u8_t kPollInterval = 2;
// Set by the worker: input waits for room in the pipe.
constexpr uint32_t kEventInputWaiting = 8;
// Set by the worker: the key was given, the shell may start.
constexpr uint32_t kEventKeyAccepted = 16;
constexpr const char* kKeyPrompt = "Key: ";
constexpr const char* kKeyWrong = "\r\nWrong key\r\n";

struct CliSocketClient {
  struct tcp_pcb* socket;  // none once lwIP has dropped it
  KovaSemaphore* tcpip_semaphore;
  KovaSemaphore* tx_semaphore;  // taken while a write is unacknowledged
  KovaEventLoop* event_loop;
  PipeSide* own_pipe;
  PipeSide* shell_pipe;
  CliRegistry* main_registry;
  CliShell* shell;
  KovaEventFlag* event_flag;
  KovaEventLoopTimer* input_retry;
  KovaEventLoopTimer* key_timeout;
  uint32_t ip;  // the peer's IPv4 address, network order
  char address[IPADDR_STRLEN_MAX];
  uint16_t port;
  bool shell_gone;
  // Worker only: what the peer sent that the pipe had no room for (not yet
  // acknowledged to TCP, so at most one receive window), and bytes read from
  // the pipe that tcp_write refused.
  std::vector<uint8_t> input;
  // Worker only: the peer sent its FIN; the shell gets the end of input
  // once everything before it is in the pipe.
  bool input_ended;
  std::array<uint8_t, kPipeSize> output;
  size_t output_held;
  // Fixed at accept: the shell starts once the key was given.
  bool needs_key;
  // Worker only: the key line being typed (its line end's LF may still
  // come after it), and the tries.
  bool awaiting_key;
  CliSocketKeyLine key;
  int key_tries;
};

// Worker only: the client threads, a slot free once its thread has stopped.
std::array<KovaThread*, kCliSocketClientsMax> g_threads;

void cli_socket_client_tcpip_unlock(CliSocketClient* client) { kova_semaphore_release(client->tcpip_semaphore); }

void cli_socket_client_wait_tcpip_unlock(CliSocketClient* client) {
  kova_check(kova_semaphore_acquire(client->tcpip_semaphore, KovaWaitForever) == KovaStatusOk);
}

// Runs `function(client)` in lwIP's worker and returns when it is done.
void cli_socket_client_call(CliSocketClient* client, tcpip_callback_fn function) {
  // Without a free message the worker is busy; it frees one soon.
  while (tcpip_callback(function, client) != ERR_OK) kova_delay_ms(1);
  cli_socket_client_wait_tcpip_unlock(client);
}

// ---- Worker side ----

void cli_socket_client_acknowledge(CliSocketClient* client, size_t count) {
  client->input.erase(client->input.begin(), client->input.begin() + static_cast<ptrdiff_t>(count));
  if (client->socket != nullptr && count > 0) tcp_recved(client->socket, static_cast<u16_t>(count));
}

void cli_socket_client_try_copy_cl2sh(CliSocketClient* client) {
  if (client->key.drop_lf && !client->input.empty()) {
    client->key.drop_lf = false;
    if (client->input.front() == '\n') cli_socket_client_acknowledge(client, 1);
  }
  const size_t n = std::min(pipe_spaces_available(client->own_pipe), client->input.size());
  size_t taken = n == 0 ? 0 : pipe_send(client->own_pipe, client->input.data(), n);
  // The pipe takes no more once the shell is gone.
  const bool broken = taken < n;
  if (broken) taken = client->input.size();
  cli_socket_client_acknowledge(client, taken);
  if (client->input_ended && client->input.empty()) {
    // Whatever reads the shell's side then ends: the shell as on Ctrl+D,
    // the co-processor's console, a command that runs until Ctrl+C.
    pipe_end_sending(client->own_pipe);
    client->input_ended = false;
  }
  if (!client->input.empty()) kova_event_flag_set(client->event_flag, kEventInputWaiting);
}

// Worker: text straight to the peer, while no shell writes yet.
void cli_socket_client_say(CliSocketClient* client, const char* text) {
  if (client->socket == nullptr) return;
  if (tcp_write(client->socket, text, static_cast<u16_t>(strlen(text)), TCP_WRITE_FLAG_COPY) == ERR_OK) {
    tcp_output(client->socket);
  }
}

// Worker: the key line, compared once it ends (LF, CR or CR LF); never
// echoed, never logged, wiped after the comparison. The third wrong key
// closes the connection; what follows a right one goes to the shell.
void cli_socket_client_take_key(CliSocketClient* client) {
  if (client->key_tries >= kCliSocketKeyTries) {
    cli_socket_client_acknowledge(client, client->input.size());  // closing
    return;
  }
  size_t used = 0;
  while (used < client->input.size() && client->awaiting_key) {
    bool ended = false;
    used += cli_socket_key_line_take(&client->key, client->input.data() + used, client->input.size() - used, &ended);
    if (!ended) break;
    // An address refused meanwhile (wrong keys on another connection) gets
    // no comparison at all.
    const uint32_t now = kova_get_tick();
    const bool refused = cli_socket_guard_refuses(client->ip, now);
    const bool right = !refused && remote_access_key_matches(client->key.text.data(), client->key.length);
    cli_socket_key_line_clear(&client->key);
    if (right) {
      KOVA_LOG_I(TAG_CLIENT, "Key accepted for %s:%d", client->address, client->port);
      cli_socket_guard_right_key(client->ip);
      client->awaiting_key = false;
      kova_event_flag_set(client->event_flag, kEventKeyAccepted);
      continue;
    }
    const bool locked = refused || cli_socket_guard_wrong_key(client->ip, now);
    if (!locked && ++client->key_tries < kCliSocketKeyTries) {
      KOVA_LOG_W(TAG_CLIENT, "Wrong key from %s:%d", client->address, client->port);
      cli_socket_client_say(client, kKeyWrong);
      cli_socket_client_say(client, kKeyPrompt);
      continue;
    }
    client->key_tries = kCliSocketKeyTries;
    KOVA_LOG_W(TAG_CLIENT, "Wrong key from %s:%d, closing%s", client->address, client->port,
               locked ? ": too many wrong keys from this address" : "");
    cli_socket_client_say(client, kKeyWrong);
    if (locked) cli_socket_client_say(client, kCliSocketLockedOut);
    // All taken: a close with unread input would reset the connection
    // and lose the answer.
    cli_socket_client_acknowledge(client, client->input.size());
    kova_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
    return;
  }
  cli_socket_client_acknowledge(client, used);
  if (!client->awaiting_key) cli_socket_client_try_copy_cl2sh(client);
}

err_t cli_socket_data_from_client(void* arg, struct tcp_pcb*, struct pbuf* p, err_t err) {
  auto* client = static_cast<CliSocketClient*>(arg);
  if (p == nullptr) {
    // A half-close (`nc -N`) still wants the output of what it sent: the
    // connection stays in CLOSE_WAIT until the shell has ended. Before the
    // key there is nothing to run.
    if (client->awaiting_key) {
      kova_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
    } else {
      client->input_ended = true;
      cli_socket_client_try_copy_cl2sh(client);
    }
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return err;
  }
  const size_t before = client->input.size();
  client->input.resize(before + p->tot_len);
  pbuf_copy_partial(p, client->input.data() + before, p->tot_len, 0);
  pbuf_free(p);
  if (client->awaiting_key) {
    cli_socket_client_take_key(client);
  } else {
    cli_socket_client_try_copy_cl2sh(client);
  }
  return ERR_OK;
}

void cli_socket_client_try_copy_sh2cl(CliSocketClient* client) {
  struct tcp_pcb* socket = client->socket;
  if (socket == nullptr) {
    KOVA_LOG_E(TAG_CLIENT, "Socket is null, not copying sh->cl");
    return;
  }
  // CLOSE_WAIT: the peer ended its input but still reads.
  if (socket->state != ESTABLISHED && socket->state != CLOSE_WAIT) {
    KOVA_LOG_E(TAG_CLIENT, "%s:%d not established: %d", client->address, client->port, socket->state);
    return;
  }
  if (client->output_held == 0) {
    const size_t batch = std::min(
        {static_cast<size_t>(tcp_sndbuf(socket)), pipe_bytes_available(client->own_pipe), client->output.size()});
    if (batch == 0) return;
    kova_check(pipe_receive(client->own_pipe, client->output.data(), batch) == batch);
    client->output_held = batch;
  } else if (tcp_sndbuf(socket) < client->output_held) {
    return;
  }
  const bool more = pipe_bytes_available(client->own_pipe) > 0;
  err_t err = tcp_write(socket, client->output.data(), static_cast<u16_t>(client->output_held),
                        TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
  if (err != ERR_OK) {
    // Kept for the next acknowledgement or poll.
    KOVA_LOG_E(TAG_CLIENT, "tcp_write error: %d", err);
    return;
  }
  client->output_held = 0;
  kova_semaphore_release(client->tx_semaphore);
  err = tcp_output(socket);
  if (err != ERR_OK) KOVA_LOG_E(TAG_CLIENT, "tcp_output error: %d", err);
}

err_t cli_socket_client_sent(void* arg, struct tcp_pcb*, u16_t) {
  kova_event_flag_set(static_cast<CliSocketClient*>(arg)->event_flag, CliSocketClientEventTcpTxDone);
  return ERR_OK;
}

err_t cli_socket_client_poll(void* arg, struct tcp_pcb*) {
  auto* client = static_cast<CliSocketClient*>(arg);
  if (client->output_held > 0 || pipe_bytes_available(client->own_pipe) > 0) {
    kova_event_flag_set(client->event_flag, CliSocketClientEventTcpTxDone);
  }
  return ERR_OK;
}

void cli_socket_client_error(void* arg, err_t) {
  auto* client = static_cast<CliSocketClient*>(arg);
  client->socket = nullptr;  // lwIP has freed it
  kova_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
}

void cli_socket_client_deinit_callback(void* arg) {
  auto* client = static_cast<CliSocketClient*>(arg);
  if (struct tcp_pcb* socket = client->socket; socket != nullptr) {
    tcp_arg(socket, nullptr);
    tcp_recv(socket, nullptr);
    tcp_sent(socket, nullptr);
    tcp_err(socket, nullptr);
    tcp_poll(socket, nullptr, 0);
    const err_t err = tcp_close(socket);
    if (err != ERR_OK) {
      KOVA_LOG_W(TAG_CLIENT, "tcp_close failed with err %d, aborting", err);
      tcp_abort(socket);
    }
    client->socket = nullptr;
  }
  client->input.clear();
  cli_socket_client_tcpip_unlock(client);
}

// ---- Client thread ----

void cli_socket_client_stop_when_done(CliSocketClient* client) {
  if (client->shell_gone && client->output_held == 0 && pipe_bytes_available(client->own_pipe) == 0) {
    kova_event_loop_stop(client->event_loop);
  }
}

void cli_socket_client_copy_sh2cl(CliSocketClient* client) {
  // One write at a time: the next follows its acknowledgement.
  if (kova_semaphore_get_count(client->tx_semaphore) == 0 &&
      (client->output_held > 0 || pipe_bytes_available(client->own_pipe) > 0)) {
    cli_socket_client_call(client, [](void* arg) {
      auto* c = static_cast<CliSocketClient*>(arg);
      cli_socket_client_try_copy_sh2cl(c);
      cli_socket_client_tcpip_unlock(c);
    });
  }
  cli_socket_client_stop_when_done(client);
}

void cli_socket_client_data_from_shell(PipeSide*, void* context) {
  cli_socket_client_copy_sh2cl(static_cast<CliSocketClient*>(context));
}

void cli_socket_client_shell_exit_callback(PipeSide*, void* context) {
  kova_event_flag_set(static_cast<CliSocketClient*>(context)->event_flag, CliSocketClientEventShellExit);
}

void cli_socket_client_input_retry(void* context) {
  cli_socket_client_call(static_cast<CliSocketClient*>(context), [](void* arg) {
    auto* c = static_cast<CliSocketClient*>(arg);
    cli_socket_client_try_copy_cl2sh(c);
    cli_socket_client_tcpip_unlock(c);
  });
}

// The key's time ran out: told so and closed, unless the key came first.
void cli_socket_client_key_timeout(void* context) {
  cli_socket_client_call(static_cast<CliSocketClient*>(context), [](void* arg) {
    auto* c = static_cast<CliSocketClient*>(arg);
    if (c->awaiting_key && c->key_tries < kCliSocketKeyTries) {
      KOVA_LOG_W(TAG_CLIENT, "No key from %s:%d in time, closing", c->address, c->port);
      c->key_tries = kCliSocketKeyTries;  // what comes now is dropped
      cli_socket_key_line_clear(&c->key);
      cli_socket_client_say(c, kCliSocketKeyTimedOut);
      cli_socket_client_acknowledge(c, c->input.size());
      kova_event_flag_set(c->event_flag, CliSocketClientEventDisconnected);
    }
    cli_socket_client_tcpip_unlock(c);
  });
}

void cli_socket_client_start_shell(CliSocketClient* client) {
  client->shell = cli_shell_alloc(cli_main_motd, nullptr, client->shell_pipe, client->main_registry);
  cli_shell_free_pipe_on_exit(client->shell);
  cli_shell_start(client->shell);
}

void cli_socket_client_event(void*, void* context) {
  auto* client = static_cast<CliSocketClient*>(context);
  const uint32_t events = kova_event_flag_get(client->event_flag);
  kova_event_flag_clear(client->event_flag, events);
  if (events & CliSocketClientEventDisconnected) {
    pipe_set_data_arrived_callback(client->own_pipe, nullptr, static_cast<KovaEventLoopEvent>(0));
    kova_event_loop_stop(client->event_loop);
    return;
  }
  if ((events & kEventKeyAccepted) && client->shell == nullptr) {
    kova_event_loop_timer_stop(client->key_timeout);
    cli_socket_client_start_shell(client);
  }
  if (events & kEventInputWaiting) kova_event_loop_timer_start(client->input_retry, kova_ms_to_ticks(kInputRetryMs));
  if (events & CliSocketClientEventShellExit) {
    // What the shell printed last still goes out.
    client->shell_gone = true;
    pipe_set_data_arrived_callback(client->own_pipe, nullptr, static_cast<KovaEventLoopEvent>(0));
  }
  if (events & CliSocketClientEventTcpTxDone) kova_semaphore_acquire(client->tx_semaphore, 0);
  cli_socket_client_copy_sh2cl(client);
}

void cli_socket_client_thread_init(CliSocketClient* client) {
  client->event_loop = kova_event_loop_alloc();
  kova_event_loop_subscribe_event_flag(client->event_loop, client->event_flag, KovaEventLoopEventIn,
                                       cli_socket_client_event, client);
  client->input_retry = kova_event_loop_timer_alloc(client->event_loop, cli_socket_client_input_retry,
                                                    KovaEventLoopTimerTypeOnce, client);
  pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
  pipe_set_callback_context(client->own_pipe, client);
  // Edge: while a write waits for its acknowledgement, bytes left in the
  // pipe are taken up by TcpTxDone, not by the loop asking again.
  pipe_set_data_arrived_callback(client->own_pipe, cli_socket_client_data_from_shell, KovaEventLoopEventFlagEdge);
  pipe_set_broken_callback(client->own_pipe, cli_socket_client_shell_exit_callback, KovaEventLoopEventFlagOnce);
  client->key_timeout = kova_event_loop_timer_alloc(client->event_loop, cli_socket_client_key_timeout,
                                                    KovaEventLoopTimerTypeOnce, client);
  client->main_registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
  if (client->needs_key) {
    kova_event_loop_timer_start(client->key_timeout, kova_ms_to_ticks(kCliSocketKeyTimeoutMs));
  } else {
    cli_socket_client_start_shell(client);
  }
}

void cli_socket_client_thread_deinit(CliSocketClient* client) {
  cli_socket_client_call(client, cli_socket_client_deinit_callback);
  kova_event_loop_timer_free(client->input_retry);
  kova_event_loop_timer_free(client->key_timeout);
  kova_event_loop_unsubscribe(client->event_loop, client->event_flag);
  pipe_detach_from_event_loop(client->own_pipe);
  pipe_free(client->own_pipe);  // the shell sees its pipe break
  if (client->shell != nullptr) {
    cli_shell_join(client->shell);
    cli_shell_free(client->shell);
  } else {
    pipe_free(client->shell_pipe);
  }
  kova_semaphore_free(client->tcpip_semaphore);
  kova_semaphore_free(client->tx_semaphore);
  kova_record_close(RECORD_CLI);
  kova_event_flag_free(client->event_flag);
  kova_event_loop_free(client->event_loop);
  delete client;
}

int32_t cli_socket_client_thread(void* context) {
  auto* client = static_cast<CliSocketClient*>(context);
  cli_socket_client_thread_init(client);
  KOVA_LOG_D(TAG_CLIENT, "Started for %s:%d", client->address, client->port);
  kova_event_loop_run(client->event_loop);
  const bool gone = client->socket == nullptr;
  KOVA_LOG_D(TAG_CLIENT, "Stopped for %s:%d", gone ? "NULL" : client->address, gone ? 0 : client->port);
  cli_socket_client_thread_deinit(client);
  return 0;
}

// Worker: the record, its pipe and its callbacks are ready before the
// thread runs, so that nothing the peer sends first is lost.
void cli_socket_client_start(struct tcp_pcb* client_socket, KovaThread** slot, bool needs_key) {
  auto* client = new CliSocketClient{};
  client->socket = client_socket;
  client->needs_key = needs_key;
  client->awaiting_key = needs_key;
  client->tcpip_semaphore = kova_semaphore_alloc(1, 0);
  client->tx_semaphore = kova_semaphore_alloc(1, 0);
  client->event_flag = kova_event_flag_alloc();
  const PipeSideBundle pipes = pipe_alloc(kPipeSize, 1);
  client->own_pipe = pipes.alices_side;
  client->shell_pipe = pipes.bobs_side;
  pipe_set_remote(client->own_pipe);  // the commands keep the trust list from the peer
  ipaddr_ntoa_r(&client_socket->remote_ip, client->address, sizeof client->address);
  client->ip = ip4_addr_get_u32(ip_2_ip4(&client_socket->remote_ip));
  client->port = client_socket->remote_port;
  tcp_arg(client_socket, client);
  tcp_recv(client_socket, cli_socket_data_from_client);
  tcp_sent(client_socket, cli_socket_client_sent);
  tcp_err(client_socket, cli_socket_client_error);
  tcp_poll(client_socket, cli_socket_client_poll, kPollInterval);
  if (needs_key) cli_socket_client_say(client, kKeyPrompt);

  KovaThread* thread = kova_thread_alloc_ex(TAG_CLIENT, kStackSize, cli_socket_client_thread, client);
  *slot = thread;
  kova_thread_start(thread);
}

// A slot whose thread has ended is freed and reused. (The thread's own
// state callback may not free it: the reaper still marks it afterwards.)
KovaThread** cli_socket_free_slot() {
  for (KovaThread*& thread : g_threads) {
    if (thread != nullptr && kova_thread_get_state(thread) == KovaThreadStateStopped) {
      kova_thread_join(thread);
      kova_thread_free(thread);
      thread = nullptr;
    }
    if (thread == nullptr) return &thread;
  }
  return nullptr;
}

// Told why and closed.
err_t cli_socket_refuse(struct tcp_pcb* client_socket, const char* text) {
  tcp_write(client_socket, text, static_cast<u16_t>(strlen(text)), TCP_WRITE_FLAG_COPY);
  if (tcp_close(client_socket) != ERR_OK) {
    tcp_abort(client_socket);
    return ERR_ABRT;
  }
  return ERR_OK;
}

err_t cli_socket_accept_callback(void*, struct tcp_pcb* client_socket, err_t err) {
  if (err != ERR_OK || client_socket == nullptr) {
    KOVA_LOG_E(TAG_SERVER, "Error accepting connection: %d", err);
    return ERR_OK;
  }
  char address[IPADDR_STRLEN_MAX];
  ipaddr_ntoa_r(&client_socket->remote_ip, address, sizeof address);
  // The API's access settings: who is served, who is asked for the key.
  const RemoteAccessVerdict verdict = remote_access_check(ip4_addr_get_u32(ip_2_ip4(&client_socket->remote_ip)));
  if (verdict == RemoteAccessRefused) {
    KOVA_LOG_W(TAG_SERVER, "Refused %s:%d: not trusted", address, client_socket->remote_port);
    return cli_socket_refuse(client_socket, kCliSocketForbidden);
  }
  if (verdict == RemoteAccessNeedsKey &&
      cli_socket_guard_refuses(ip4_addr_get_u32(ip_2_ip4(&client_socket->remote_ip)), kova_get_tick())) {
    KOVA_LOG_W(TAG_SERVER, "Refused %s:%d: too many wrong keys", address, client_socket->remote_port);
    return cli_socket_refuse(client_socket, kCliSocketLockedOut);
  }
  KovaThread** slot = cli_socket_free_slot();
  if (slot == nullptr) {
    KOVA_LOG_W(TAG_SERVER, "Refused %s:%d: %u connections open", address, client_socket->remote_port,
               static_cast<unsigned>(kCliSocketClientsMax));
    return cli_socket_refuse(client_socket, kCliSocketRefusal);
  }
  KOVA_LOG_I(TAG_SERVER, "Accepted %s:%d", address, client_socket->remote_port);
  cli_socket_client_start(client_socket, slot, verdict == RemoteAccessNeedsKey);
  return ERR_OK;
}

void cli_socket_init_callback(void*) {
  struct tcp_pcb* socket = tcp_new();
  kova_check(socket != nullptr);
  kova_check(tcp_bind(socket, IP_ADDR_ANY, kCliSocketPort) == ERR_OK);
  struct tcp_pcb* listener = tcp_listen_with_backlog(socket, kListenBacklog);
  kova_check(listener != nullptr);
  tcp_accept(listener, cli_socket_accept_callback);
  KOVA_LOG_I(TAG_SERVER, "Started");
}

}  // namespace

void cli_socket_on_system_start(void) {
  cli_socket_guard_reset();  // a boot remembers no wrong keys
  kova_record_open(RECORD_NETWORK);
  while (tcpip_callback(cli_socket_init_callback, nullptr) != ERR_OK) kova_delay_ms(1);
  kova_record_close(RECORD_NETWORK);
}
