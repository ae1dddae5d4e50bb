/*
 * Sends one request to port 80 on the loopback address and gathers the reply, or returns a fixed
 * text if it cannot connect.
 */
#include "loop_client.h"

#include "lwip/sockets.h"

std::string loop_client_ask(const std::string& request) {
  int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_len = sizeof(sa);
  sa.sin_family = AF_INET;
  sa.sin_port = PP_HTONS(80);
  sa.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
  if (lwip_connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    lwip_close(fd);
    return "<no connection>";
  }
  lwip_send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[1024];
  // Ends when the server closes, so a connection kept open would block here.
  for (ssize_t n; (n = lwip_recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  lwip_close(fd);
  return out;
}
