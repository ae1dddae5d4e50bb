/*
 * Plays the device's end of the network tests with blocking lwIP socket calls, so each function
 * holds its calling thread until the exchange is over. Every call opens its own sockets and closes
 * them before returning, and nothing is shared between calls.
 */
#include "device_peer.h"

#include "lwip/inet.h"
#include "lwip/sockets.h"

bool device_udp_broadcast(const void* data, size_t size) {
  int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = lwip_htons(9);
  to.sin_addr.s_addr = lwip_htonl(0x0A0002FF);  // 10.0.2.255
  const bool ok = lwip_sendto(s, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<int>(size);
  lwip_close(s);
  return ok;
}

std::string device_tcp_exchange(const char* ip, uint16_t port, const std::string& text) {
  int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = lwip_htons(port);
  to.sin_addr.s_addr = inet_addr(ip);
  std::string back;
  // A refused connection or a partial send skips the reading, so the result stays empty.
  if (lwip_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      lwip_send(s, text.data(), text.size(), 0) == static_cast<int>(text.size())) {
    char buf[1024];
    // TCP may return the echo in pieces, so bytes are counted, not reads: 19 sent means reading
    // until 19 are back. An early end leaves the shorter part.
    while (back.size() < text.size()) {
      int n = lwip_recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      back.append(buf, static_cast<size_t>(n));
    }
  }
  lwip_close(s);
  return back;
}

std::string device_tcp_echo_once(uint16_t port) {
  int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = lwip_htons(port);
  at.sin_addr.s_addr = INADDR_ANY;
  std::string all;
  if (lwip_bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && lwip_listen(listener, 1) == 0) {
    int s = lwip_accept(listener, nullptr, nullptr);
    char buf[1024];
    for (;;) {
      int n = lwip_recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Kept before it is sent back, so a failed send still leaves these bytes in the result.
      all.append(buf, static_cast<size_t>(n));
      if (lwip_send(s, buf, static_cast<size_t>(n), 0) != n) break;
    }
    lwip_close(s);
  }
  lwip_close(listener);
  return all;
}
