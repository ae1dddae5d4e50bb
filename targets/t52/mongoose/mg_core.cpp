// The manager, its poll loop, connections, timers and wake-ups.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova/core/check.h"
#include "lwip/netdb.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "mg_private.h"

int mg_log_level = MG_LL_ERROR;
void mg_log_set(int level) { mg_log_level = level; }

namespace {

std::atomic<const mg_hooks*> g_hooks{nullptr};

const mg_hooks& hooks() {
  const mg_hooks* h = g_hooks.load(std::memory_order_acquire);
  kova_check(h != nullptr);
  return *h;
}

}  // namespace

void mg_hooks_set(const mg_hooks* h) {
  kova_check(h != nullptr && h->millis != nullptr && h->random != nullptr && h->log_prefix != nullptr &&
             h->log != nullptr);
  g_hooks.store(h, std::memory_order_release);
}

uint64_t mg_millis(void) { return hooks().millis(); }
bool mg_random(void* buf, size_t len) { return hooks().random(buf, len); }
void mg_log_prefix(int level, const char* file, int line, const char* fname) {
  hooks().log_prefix(level, file, line, fname);
}
void mg_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hooks().log(fmt, &ap);
  va_end(ap);
}

namespace {

// A wake-up datagram: the connection id, then the data.
constexpr size_t kWakeupHeader = sizeof(uint64_t);

size_t count_accepted(const mg_mgr* mgr) {
  size_t n = 0;
  for (const mg_connection* c = mgr->conns; c != nullptr; c = c->next) n += c->is_accepted;
  return n;
}

void set_nonblocking(int fd) { lwip_fcntl(fd, F_SETFL, O_NONBLOCK); }

mg_connection* alloc_conn(mg_mgr* mgr, int fd) {
  auto* c = static_cast<mg_connection*>(calloc(1, sizeof(mg_connection)));
  if (c == nullptr) return nullptr;
  c->priv = static_cast<mg_conn_private*>(calloc(1, sizeof(mg_conn_private)));
  if (c->priv == nullptr) {
    free(c);
    return nullptr;
  }
  c->mgr = mgr;
  c->fd = fd;
  c->id = ++mgr->nextid;
  c->next = mgr->conns;
  mgr->conns = c;
  return c;
}

void free_conn(mg_connection* c) {
  mg_mgr* mgr = c->mgr;
  for (mg_connection** p = &mgr->conns; *p != nullptr; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  mg_call(c, MG_EV_CLOSE, nullptr);
  mg_conn_private_free(c);
  if (c->fd >= 0) lwip_close(c->fd);
  mg_iobuf_free(&c->recv);
  mg_iobuf_free(&c->send);
  free(c->priv);
  free(c);
}

bool parse_addr(const char* url, bool* udp, mg_addr* addr, bool resolve) {
  *udp = strncmp(url, "udp://", 6) == 0;
  struct mg_str host = mg_url_host(url);
  unsigned short port = mg_url_port(url);
  char name[128];
  if (host.len == 0 || host.len >= sizeof(name)) return false;
  memcpy(name, host.buf, host.len);
  name[host.len] = '\0';
  addr->port = lwip_htons(port);
  ip4_addr_t ip;
  if (ip4addr_aton(name, &ip)) {
    addr->ip = ip4_addr_get_u32(&ip);
    return true;
  }
  if (!resolve) return false;
  // The stack's DNS client; blocks this thread until it answers or gives up.
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (lwip_getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  addr->ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  lwip_freeaddrinfo(res);
  return true;
}

sockaddr_in to_sockaddr(const mg_addr& a) {
  sockaddr_in sa{};
  sa.sin_len = sizeof(sa);
  sa.sin_family = AF_INET;
  sa.sin_port = a.port;
  sa.sin_addr.s_addr = a.ip;
  return sa;
}

void read_wakeups(mg_mgr* mgr) {
  unsigned char buf[kWakeupHeader + MG_MAX_WAKEUP_SIZE];
  for (;;) {
    ssize_t n = lwip_recv(mgr->wakeup_fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kWakeupHeader)) return;
    uint64_t id;
    memcpy(&id, buf, sizeof(id));
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
      if (c->id == id && !c->is_closing) {
        struct mg_str data =
            mg_str_n(reinterpret_cast<char*>(buf) + kWakeupHeader, static_cast<size_t>(n) - kWakeupHeader);
        mg_call(c, MG_EV_WAKEUP, &data);
        break;
      }
    }
  }
}

// Since when an accepted connection has done nothing for its client: the
// start of its wait for a head (bytes of a head that never ends are no
// progress), else its last byte in or out.
uint64_t idle_since(const mg_connection* c) { return c->priv->head_wait ? c->priv->head_since : c->priv->last_io; }

// With every connection taken, the one idle longest (at least
// MG_EVICT_IDLE_MS) goes, so that stalled clients cannot shut out a new one.
// WebSockets stay: their routes bound them. Null when none may go.
mg_connection* eviction_victim(mg_mgr* mgr, uint64_t now) {
  mg_connection* victim = nullptr;
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    if (!c->is_accepted || c->is_websocket) continue;
    if (c->is_closing) return c;  // goes at the end of this poll anyway
    if (mg_ms_since(now, idle_since(c)) < MG_EVICT_IDLE_MS) continue;
    if (victim == nullptr || idle_since(c) < idle_since(victim)) victim = c;
  }
  return victim;
}

// Whether a new client can be taken at `now`: a connection is free, or one
// may give way. When not, *wait_ms is how long until one may (UINT64_MAX
// while every connection is a WebSocket).
bool accept_room(const mg_mgr* mgr, uint64_t now, uint64_t* wait_ms) {
  *wait_ms = 0;
  if (count_accepted(mgr) < MG_MAX_CONNECTIONS) return true;
  uint64_t wait = UINT64_MAX;
  for (const mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    if (!c->is_accepted || c->is_websocket) continue;
    if (c->is_closing) return true;
    uint64_t idle = mg_ms_since(now, idle_since(c));
    if (idle >= MG_EVICT_IDLE_MS) return true;
    if (MG_EVICT_IDLE_MS - idle < wait) wait = MG_EVICT_IDLE_MS - idle;
  }
  *wait_ms = wait;
  return false;
}

// A client past the limit while WebSockets hold every connection: its head
// is read (bounded in bytes and time), it is answered 503, our side is shut
// and what it still sends is read and dropped (bounded in time) before the
// close, so that a reset for unread bytes cannot destroy the answer.
enum BusyPhase : uint8_t { kNotBusy = 0, kBusyHead, kBusyAnswer, kBusyDrain };

bool busy_open(const mg_mgr* mgr) {
  for (const mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    if (c->priv->busy != kNotBusy) return true;
  }
  return false;
}

void busy_answer(mg_connection* c, uint64_t now) {
  mg_http_reply(c, 503, "Content-Type: application/json\r\nConnection: close\r\n", "{\"error\":\"%s\"}\n",
                "Device is busy");
  c->priv->busy = kBusyAnswer;
  c->priv->busy_since = now;
}

// How long until the busy client's phase runs out.
uint64_t busy_wait(const mg_connection* c, uint64_t now) {
  const uint64_t bound = c->priv->busy == kBusyHead ? MG_BUSY_HEAD_MS : MG_BUSY_DRAIN_MS;
  const uint64_t spent = mg_ms_since(now, c->priv->busy_since);
  return spent < bound ? bound - spent : 0;
}

void busy_protocol(mg_connection* c, int ev, void* ev_data) {
  mg_conn_private* priv = c->priv;
  if (ev == MG_EV_READ) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < c->recv.len && priv->busy == kBusyHead; i++) {
      const char ch = static_cast<char>(c->recv.buf[i]);
      priv->busy_end = ch == kEnd[priv->busy_end] ? priv->busy_end + 1 : ch == '\r' ? 1 : 0;
      if (priv->busy_end == 4 || ++priv->busy_read >= MG_MAX_HTTP_HEAD_SIZE) busy_answer(c, priv->last_io);
    }
    c->recv.len = 0;
    return;
  }
  if (ev != MG_EV_POLL) return;
  const uint64_t now = *static_cast<uint64_t*>(ev_data);
  if (priv->busy == kBusyHead && busy_wait(c, now) == 0) busy_answer(c, now);
  if (priv->busy == kBusyAnswer && c->send.len == 0) {
    lwip_shutdown(c->fd, SHUT_WR);  // our FIN follows the answer
    priv->busy = kBusyDrain;
    priv->busy_since = now;
  }
  if (priv->busy != kBusyHead && busy_wait(c, now) == 0) c->is_closing = 1;
}

}  // namespace

void mg_busy_start(mg_connection* c, uint64_t now) {
  c->pfn = busy_protocol;
  c->priv->busy = kBusyHead;
  c->priv->busy_since = now;
  c->priv->last_io = now;
}

namespace {

// The client has closed its side: it is answered if it was not yet, then
// the connection goes once the answer is out.
void busy_peer_done(mg_connection* c) {
  if (c->priv->busy == kBusyHead) busy_answer(c, c->priv->last_io);
  if (c->priv->busy == kBusyAnswer) {
    c->is_draining = 1;
  } else {
    c->is_closing = 1;
  }
}

enum class Accept { Take, Busy, Wait };

// What the listener does with a client at `now`: takes it (a connection is
// free or one may give way), tells it the device is busy (WebSockets hold
// every connection, so none will give way by itself, and no other client is
// being told so), or leaves it waiting in the stack's backlog; *wait_ms is
// then how long until a connection may give way (UINT64_MAX: until one goes).
// Closing an accepted client unanswered would look to it like a broken server.
Accept accept_mode(const mg_mgr* mgr, uint64_t now, uint64_t* wait_ms) {
  if (accept_room(mgr, now, wait_ms)) return Accept::Take;
  if (*wait_ms != UINT64_MAX || busy_open(mgr)) return Accept::Wait;
  return Accept::Busy;
}

// `now` is the poll's time, which every time of a connection is measured
// against (a later reading would put a new connection in that poll's future).
void accept_conns(mg_connection* lc, uint64_t now) {
  for (;;) {
    uint64_t wait = 0;
    const Accept mode = accept_mode(lc->mgr, now, &wait);
    if (mode == Accept::Wait) return;
    sockaddr_in sa{};
    socklen_t salen = sizeof(sa);
    int fd = lwip_accept(lc->fd, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (fd < 0) return;
    if (mode == Accept::Take && count_accepted(lc->mgr) >= MG_MAX_CONNECTIONS) {
      // Only the listener is being walked by the poll: freeing another
      // connection here is safe.
      mg_connection* victim = eviction_victim(lc->mgr, now);
      kova_check(victim != nullptr);  // accept_room found one
      MG_INFO(("%lu idle %lu ms, closed for a new client", victim->id,
               static_cast<unsigned long>(mg_ms_since(now, idle_since(victim)))));
      free_conn(victim);
    }
    set_nonblocking(fd);
    int one = 1;
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    mg_connection* c = alloc_conn(lc->mgr, fd);
    if (c == nullptr) {
      lwip_close(fd);
      return;
    }
    c->priv->last_io = now;
    c->rem.ip = sa.sin_addr.s_addr;
    c->rem.port = sa.sin_port;
    c->loc = lc->loc;
    if (mode == Accept::Busy) {
      mg_busy_start(c, now);
      MG_INFO(("%lu every connection is a WebSocket: the client is told the device is busy", c->id));
      continue;  // the next one waits for this one
    }
    c->is_accepted = 1;
    c->priv->head_wait = true;
    c->priv->head_since = now;
    c->fn = lc->fn;
    c->fn_data = lc->fn_data;
    c->pfn = lc->pfn;
    c->pfn_data = lc->pfn_data;
    mg_call(c, MG_EV_OPEN, nullptr);
    mg_call(c, MG_EV_ACCEPT, nullptr);
  }
}

// Raw bytes in: through TLS when it is on.
long raw_recv(mg_connection* c, void* buf, size_t len) {
  if (c->is_tls) return mg_tls_recv(c, buf, len);
  ssize_t n = lwip_recv(c->fd, buf, len, MSG_DONTWAIT);
  if (n > 0) return n;
  if (n == 0 && !c->is_udp) return MG_IO_CLOSED;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return MG_IO_WAIT;
  return n == 0 ? MG_IO_WAIT : MG_IO_ERR;
}

// At most this many reads a connection a poll, so one fast peer cannot keep
// the others waiting.
constexpr int kReadsPerPoll = 16;

void read_conn(mg_connection* c, uint64_t now) {
  for (int reads = 0; reads < kReadsPerPoll && !c->is_closing; reads++) {
    if (c->recv.len >= MG_MAX_RECV_SIZE) {
      c->is_full = 1;
      return;
    }
    size_t room = MG_MAX_RECV_SIZE - c->recv.len;
    if (room > MG_IO_SIZE) room = MG_IO_SIZE;
    if (!mg_iobuf_reserve(&c->recv, c->recv.len + room)) {
      mg_error(c, "out of memory");
      return;
    }
    long n = raw_recv(c, c->recv.buf + c->recv.len, room);
    if (n == MG_IO_WAIT) return;
    if (n == MG_IO_CLOSED) {
      if (c->priv->busy != kNotBusy) {
        busy_peer_done(c);
      } else {
        c->is_closing = 1;
      }
      return;
    }
    if (n < 0) {
      mg_error(c, "recv error %d", errno);
      return;
    }
    c->recv.len += static_cast<size_t>(n);
    c->priv->last_io = now;
    mg_call(c, MG_EV_READ, &n);
    if (c->is_udp) return;
  }
}

void write_conn(mg_connection* c, uint64_t now) {
  while (c->send.len > 0 && !c->is_closing) {
    long n;
    if (c->is_tls) {
      n = mg_tls_send(c, c->send.buf, c->send.len);
    } else {
      ssize_t r = lwip_send(c->fd, c->send.buf, c->send.len > MG_IO_SIZE ? MG_IO_SIZE : c->send.len, MSG_DONTWAIT);
      n = r >= 0 ? r : ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MG_IO_WAIT : MG_IO_ERR);
    }
    if (n == MG_IO_WAIT) return;
    if (n <= 0) {
      mg_error(c, "send error %d", errno);
      return;
    }
    mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
    c->priv->last_io = now;
    mg_call(c, MG_EV_WRITE, &n);
  }
}

void connect_done(mg_connection* c) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (!c->is_udp && (lwip_getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
    mg_error(c, "connect failed: %d", err);
    return;
  }
  c->is_connecting = 0;
  mg_call(c, MG_EV_CONNECT, nullptr);
}

void run_timers(mg_mgr* mgr, uint64_t now) {
  // The due ones first, by id: a callback may free any timer, itself included.
  std::vector<unsigned long> due;
  for (mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
    if (t->expire <= now) due.push_back(t->id);
  }
  for (unsigned long id : due) {
    mg_timer* t = mgr->timers;
    while (t != nullptr && t->id != id) t = t->next;
    if (t == nullptr) continue;
    if (t->flags & MG_TIMER_REPEAT) {
      t->expire = t->expire + t->period_ms > now ? t->expire + t->period_ms : now + t->period_ms;
    } else {
      t->expire = UINT64_MAX;  // ran; stays until freed
    }
    t->fn(t->arg);
  }
}

}  // namespace

void mg_call(mg_connection* c, int ev, void* ev_data) {
  if (c->pfn != nullptr) c->pfn(c, ev, ev_data);
  if (c->fn != nullptr) c->fn(c, ev, ev_data);
}

void mg_error(mg_connection* c, const char* fmt, ...) {
  char text[100];
  va_list ap;
  va_start(ap, fmt);
  mg_vsnprintf(text, sizeof(text), fmt, &ap);
  va_end(ap);
  MG_ERROR(("%lu %s", c->id, text));
  c->is_closing = 1;
  mg_call(c, MG_EV_ERROR, text);
}

void mg_mgr_init(mg_mgr* mgr) {
  memset(mgr, 0, sizeof(*mgr));
  mgr->wakeup_fd = -1;
}

bool mg_wakeup_init(mg_mgr* mgr) {
  if (mgr->wakeup_fd >= 0) return true;
  int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  mg_addr loop{PP_HTONL(INADDR_LOOPBACK), 0};
  sockaddr_in sa = to_sockaddr(loop);
  socklen_t len = sizeof(sa);
  if (lwip_bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      lwip_getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    lwip_close(fd);
    return false;
  }
  LOCK_TCPIP_CORE();
  udp_pcb* pcb = udp_new();
  UNLOCK_TCPIP_CORE();
  if (pcb == nullptr) {
    lwip_close(fd);
    return false;
  }
  set_nonblocking(fd);
  mgr->wakeup_fd = fd;
  mgr->wakeup_port = sa.sin_port;
  mgr->wakeup_pcb = pcb;
  return true;
}

bool mg_wakeup(mg_mgr* mgr, unsigned long id, const void* buf, size_t len) {
  if (mgr == nullptr || mgr->wakeup_pcb == nullptr || len > MG_MAX_WAKEUP_SIZE) return false;
  LOCK_TCPIP_CORE();
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(kWakeupHeader + len), PBUF_RAM);
  bool ok = false;
  if (p != nullptr) {
    uint64_t id64 = id;
    memcpy(p->payload, &id64, sizeof(id64));
    if (len > 0) memcpy(static_cast<char*>(p->payload) + kWakeupHeader, buf, len);
    ip_addr_t to;
    ip_addr_set_loopback(false, &to);
    ok = udp_sendto(static_cast<udp_pcb*>(mgr->wakeup_pcb), p, &to, lwip_ntohs(mgr->wakeup_port)) == ERR_OK;
    pbuf_free(p);
  }
  UNLOCK_TCPIP_CORE();
  return ok;
}

void mg_mgr_free(mg_mgr* mgr) {
  while (mgr->conns != nullptr) free_conn(mgr->conns);
  while (mgr->timers != nullptr) mg_timer_free(&mgr->timers, mgr->timers);
  if (mgr->wakeup_fd >= 0) lwip_close(mgr->wakeup_fd);
  if (mgr->wakeup_pcb != nullptr) {
    LOCK_TCPIP_CORE();
    udp_remove(static_cast<udp_pcb*>(mgr->wakeup_pcb));
    UNLOCK_TCPIP_CORE();
  }
  mg_tls_ctx_free(mgr);
  mgr->wakeup_fd = -1;
  mgr->wakeup_pcb = nullptr;
}

mg_connection* mg_alloc_conn(mg_mgr* mgr) { return alloc_conn(mgr, -1); }

mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  bool udp = false;
  mg_addr addr{};
  if (!parse_addr(url, &udp, &addr, false)) {
    MG_ERROR(("bad listening URL %s", url));
    return nullptr;
  }
  int fd = lwip_socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  lwip_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = to_sockaddr(addr);
  if (lwip_bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || (!udp && lwip_listen(fd, 8) != 0)) {
    MG_ERROR(("cannot listen on %s: %d", url, errno));
    lwip_close(fd);
    return nullptr;
  }
  set_nonblocking(fd);
  mg_connection* c = alloc_conn(mgr, fd);
  if (c == nullptr) {
    lwip_close(fd);
    return nullptr;
  }
  c->is_listening = !udp;
  c->is_udp = udp;
  c->loc = addr;
  c->fn = fn;
  c->fn_data = fn_data;
  mg_call(c, MG_EV_OPEN, nullptr);
  return c;
}

mg_connection* mg_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  mg_connection* c = alloc_conn(mgr, -1);
  if (c == nullptr) return nullptr;
  c->is_client = 1;
  c->fn = fn;
  c->fn_data = fn_data;
  mg_call(c, MG_EV_OPEN, nullptr);
  bool udp = false;
  if (!parse_addr(url, &udp, &c->rem, true)) {
    mg_error(c, "cannot resolve %s", url);
    return c;
  }
  c->is_udp = udp;
  struct mg_str host = mg_url_host(url);
  if (host.len < sizeof(c->priv->host)) {
    memcpy(c->priv->host, host.buf, host.len);
    c->priv->host[host.len] = '\0';
  }
  mg_call(c, MG_EV_RESOLVE, nullptr);
  c->fd = lwip_socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (c->fd < 0) {
    mg_error(c, "no socket");
    return c;
  }
  set_nonblocking(c->fd);
  sockaddr_in sa = to_sockaddr(c->rem);
  int rc = lwip_connect(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (rc != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) {
    mg_error(c, "connect error %d", errno);
    return c;
  }
  c->is_connecting = 1;  // reported by the next poll
  return c;
}

bool mg_send(mg_connection* c, const void* buf, size_t len) {
  if (c->is_udp && c->fd >= 0) {
    return lwip_send(c->fd, buf, len, 0) == static_cast<ssize_t>(len);
  }
  if (len == 0) return true;
  if (c->is_closing) return false;
  if (c->send.len + len > MG_MAX_SEND_SIZE) {
    // A peer that does not read would have us hold its output without end.
    mg_error(c, "peer does not take its data");
    return false;
  }
  if (mg_iobuf_add(&c->send, c->send.len, buf, len) == 0) {
    mg_error(c, "out of memory");
    return false;
  }
  return true;
}

namespace {
void pfn_string(char ch, void* param) { static_cast<std::string*>(param)->push_back(ch); }
}  // namespace

size_t mg_vprintf(mg_connection* c, const char* fmt, va_list* ap) {
  std::string text;
  mg_vxprintf(pfn_string, &text, fmt, ap);
  return mg_send(c, text.data(), text.size()) ? text.size() : 0;
}

size_t mg_printf(mg_connection* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = mg_vprintf(c, fmt, &ap);
  va_end(ap);
  return n;
}

mg_timer* mg_timer_add(mg_mgr* mgr, uint64_t period_ms, unsigned flags, void (*fn)(void*), void* arg) {
  auto* t = static_cast<mg_timer*>(calloc(1, sizeof(mg_timer)));
  if (t == nullptr) return nullptr;
  t->id = ++mgr->timerid;
  t->period_ms = period_ms;
  t->flags = flags;
  t->fn = fn;
  t->arg = arg;
  t->expire = (flags & MG_TIMER_RUN_NOW) ? mg_millis() : mg_millis() + period_ms;
  t->next = mgr->timers;
  mgr->timers = t;
  return t;
}

void mg_timer_free(mg_timer** head, mg_timer* t) {
  for (mg_timer** p = head; *p != nullptr; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      free(t);
      return;
    }
  }
}

void mg_mgr_poll(mg_mgr* mgr, int ms) {
  size_t n = 1;
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) n++;
  auto* fds = static_cast<pollfd*>(calloc(n, sizeof(pollfd)));
  if (fds == nullptr) return;
  uint64_t now = mg_millis();
  int timeout = ms < 0 ? 0 : ms;
  for (mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
    if (t->expire != UINT64_MAX) {
      uint64_t wait = t->expire > now ? t->expire - now : 0;
      if (wait < static_cast<uint64_t>(timeout)) timeout = static_cast<int>(wait);
    }
  }
  size_t i = 0;
  fds[i].fd = mgr->wakeup_fd;
  fds[i++].events = POLLIN;
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next, i++) {
    fds[i].fd = c->fd;
    fds[i].events = 0;
    if (c->fd < 0) continue;
    if (c->is_listening) {
      // A full house: the listener waits until a connection may give way.
      uint64_t wait = 0;
      if (accept_mode(mgr, now, &wait) != Accept::Wait) {
        fds[i].events = POLLIN;
      } else if (wait < static_cast<uint64_t>(timeout)) {
        timeout = static_cast<int>(wait);
      }
      continue;
    }
    if (c->priv->busy != kNotBusy && busy_wait(c, now) < static_cast<uint64_t>(timeout)) {
      timeout = static_cast<int>(busy_wait(c, now));
    }
    c->is_full = c->recv.len >= MG_MAX_RECV_SIZE;
    if (c->is_tls_hs) {
      fds[i].events = POLLIN | (mg_tls_wants_write(c) ? POLLOUT : 0);
      continue;
    }
    if (!c->is_connecting && !c->is_full) fds[i].events |= POLLIN;
    if (c->is_connecting || c->send.len > 0 || mg_conn_wants_write(c)) fds[i].events |= POLLOUT;
    if (c->is_closing || (c->is_draining && c->send.len == 0) || mg_tls_pending(c) > 0) timeout = 0;
  }
  // lwip_poll ignores negative descriptors only for some builds: count the real ones.
  size_t used = 0;
  for (size_t k = 0; k < n; k++) {
    if (fds[k].fd >= 0) fds[used++] = fds[k];
  }
  if (used > 0) {
    lwip_poll(fds, static_cast<nfds_t>(used), timeout);
  } else if (timeout > 0) {
    // Nothing to wait on: sleep through the stack's clock.
    sys_msleep(static_cast<u32_t>(timeout));
  }
  auto revents = [&](int fd) -> short {
    for (size_t k = 0; k < used; k++) {
      if (fds[k].fd == fd) return fds[k].revents;
    }
    return 0;
  };
  if (mgr->wakeup_fd >= 0 && (revents(mgr->wakeup_fd) & POLLIN)) read_wakeups(mgr);
  now = mg_millis();
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    if (c->fd < 0 || c->is_closing) continue;
    short ev = revents(c->fd);
    if (c->is_listening) {
      if (ev & POLLIN) accept_conns(c, now);
      continue;
    }
    if (c->is_connecting) {
      if (ev & (POLLOUT | POLLERR | POLLHUP)) connect_done(c);
      continue;
    }
    if (c->is_tls_hs) {
      if (ev & (POLLIN | POLLOUT | POLLERR | POLLHUP)) mg_tls_handshake(c);
      if (c->is_tls_hs || c->is_closing) continue;
    }
    if ((ev & (POLLIN | POLLHUP | POLLERR)) || mg_tls_pending(c) > 0) read_conn(c, now);
    if (c->fd >= 0 && !c->is_closing) {
      mg_conn_fill_send(c);
      if (c->send.len > 0 || mg_conn_wants_write(c)) write_conn(c, now);
    }
  }
  free(fds);
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    if (c->is_accepted && !c->is_websocket && !c->is_closing &&
        mg_ms_since(now, c->priv->last_io) >= MG_IDLE_TIMEOUT_MS) {
      MG_INFO(("%lu idle for %d ms", c->id, MG_IDLE_TIMEOUT_MS));
      c->is_closing = 1;
    }
    if (!c->is_closing) mg_call(c, MG_EV_POLL, &now);
  }
  run_timers(mgr, now);
  for (mg_connection* c = mgr->conns; c != nullptr;) {
    mg_connection* next = c->next;
    if (c->is_closing || (c->is_draining && c->send.len == 0 && !mg_conn_wants_write(c))) free_conn(c);
    c = next;
  }
}
