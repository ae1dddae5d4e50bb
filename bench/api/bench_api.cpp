// bench_api: the web API's latency and rate. The whole firmware boots in
// virtual time on a data folder the simulator makes (joined to the
// simulated Wi-Fi, API access open), and a client on this computer sends a
// fixed number of requests over one keep-alive connection through the
// forwarded port: GET /api/status, and a small POST
// (/api/audio/volume?volume=50, the drawing API not being in this build).
// Each request's latency is read on the kernel's clock, in device time
// (the link's transfers and the models' delays; host peers pace the clock,
// so it never runs ahead of the host); the rate is requests per wall
// second. Then groups of clients at once on one route, more of them than
// the server holds at once (none may be refused or cut off).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_mode.h"
#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "free_port.h"
#include "kernel/kernel_controller.h"
#include "run_command.h"
#include "soc/host_chip.h"

int t52_main(void);

namespace {

const int kRequests = bench_pick(300, 20);
// Keep-alive clients at once on one route, more than the server holds at
// once: those past its limit wait their turn. Each sends kGroupRequests.
constexpr int kGroupClients[] = {4, 16};
const int kGroupRequests = bench_pick(100, 10);

std::mutex log_mutex;
std::string log_text;

struct Route {
  const char* name;
  std::string request;
  std::vector<double> latency_ms;
  int failed = 0;
  double wall_s = 0;
  int clients = 1;
  int broken = 0;  // connections refused or closed under a client
};

// One whole reply (head and Content-Length body) on `fd`; false on a
// broken connection. Returns the status code in `status`.
bool read_reply(int fd, std::string* pending, int* status) {
  for (;;) {
    const size_t head_end = pending->find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = pending->find("Content-Length: ");
      const size_t length =
          at != std::string::npos && at < head_end ? std::strtoul(pending->c_str() + at + 16, nullptr, 10) : 0;
      if (pending->size() >= head_end + 4 + length) {
        *status = std::atoi(pending->c_str() + 9);
        pending->erase(0, head_end + 4 + length);
        return true;
      }
    }
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

double device_ms() { return static_cast<double>(kernel_clock_now_ns()) / 1e6; }

void run_route(uint16_t port, Route* route, int requests) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each request goes out at once
  // A guard in host time only: a reply that never comes is a broken connection.
  const timeval guard{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    route->failed = requests;
    route->broken = 1;
    close(fd);
    return;
  }
  std::string pending;
  const auto wall_start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; i++) {
    const double start = device_ms();
    int status = 0;
    if (send(fd, route->request.data(), route->request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(route->request.size()) ||
        !read_reply(fd, &pending, &status)) {
      route->failed += requests - i;
      route->broken = 1;
      break;
    }
    route->latency_ms.push_back(device_ms() - start);
    if (status != 200) route->failed++;
  }
  route->wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  close(fd);
}

// `clients` connections on the route at once, each on its own thread; the
// rate is all their requests over the wall time of the whole group.
void run_group(uint16_t port, Route* group) {
  std::vector<Route> each(static_cast<size_t>(group->clients), *group);
  std::vector<std::thread> threads;
  const auto wall_start = std::chrono::steady_clock::now();
  for (Route& r : each) threads.emplace_back([&r, port] { run_route(port, &r, kGroupRequests); });
  for (std::thread& t : threads) t.join();
  group->wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  for (const Route& r : each) {
    group->latency_ms.insert(group->latency_ms.end(), r.latency_ms.begin(), r.latency_ms.end());
    group->failed += r.failed;
    group->broken += r.broken;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

bool prepare(const std::string& dir) {
  const std::string sim = TAVOBAR_SIM;
  CommandResult made =
      run_command(sim + " --data " + dir + " --virtual-time --run-for 10 --no-view --card-size 320 </dev/null");
  if (made.status != 0) {
    std::fprintf(stderr, "bench_api: the simulator did not make the data folder:\n%s", made.output.c_str());
    return false;
  }
  const std::string wifi =
      R"({"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})";
  const std::string access = R"({"access_mode":1,"access_key":"abcd"})";
  std::string script;
  for (const auto& [path, text] : {std::pair<std::string, std::string>{"/ext/apps_data/wifi/settings.json", wifi},
                                   {"/ext/apps_data/web_server/access.json", access}}) {
    script += "@2000 storage remove " + path + "\nstorage write_chunk " + path + " " + std::to_string(text.size()) +
              "\n" + text + "\n";
  }
  std::ofstream(dir + "/script.txt") << script;
  CommandResult set =
      run_command(sim + " --data " + dir +
                  " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 --console stdio <" + dir +
                  "/script.txt");
  if (set.status != 0) {
    std::fprintf(stderr, "bench_api: the settings were not written:\n%s", set.output.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("bench_api-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  if (!prepare(dir)) return 1;

  KernelConfig config{true, true, 0};
  kernel_init(&config);
  HostChipConfig chip{0, -1, dir.c_str(), HostCardSdhc, 0, nullptr, nullptr};
  host_chip_configure(&chip);
  host_chip_set_log_sink(
      [](const void* data, size_t size, void*) {
        std::lock_guard lock(log_mutex);
        log_text.append(static_cast<const char*>(data), size);
      },
      nullptr);
  const uint16_t port = free_port();
  HostCoprocessorWifiConfig wifi = host_coprocessor_wifi_default_config();
  wifi.forwards.push_back({port, 80});
  host_coprocessor_wifi_configure(wifi);
  host_coprocessor_attach(nullptr);
  std::thread([] { t52_main(); }).detach();
  while (!kernel_scheduler_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const bool joined = kernel_run_until(
      [](void*) {
        std::lock_guard lock(log_mutex);
        return log_text.find("IP: 10.0.2.15") != std::string::npos;
      },
      nullptr, 30'000);
  if (!joined) {
    std::fprintf(stderr, "bench_api: the device did not join the simulated network\n%s", log_text.c_str());
    return 1;
  }
  kernel_run_for(1000);  // the services past their start

  // clang-format off
  Route routes[] = {
      {"GET /api/status", "GET /api/status HTTP/1.1\r\nHost: tavobar\r\n\r\n", {}},
      {"GET /api/version (reference)", "GET /api/version HTTP/1.1\r\nHost: tavobar\r\n\r\n", {}},
      {"POST /api/audio/volume?volume=50", "POST /api/audio/volume?volume=50 HTTP/1.1\r\nHost: tavobar\r\nContent-Length: 0\r\n\r\n", {}},
  };
  // clang-format on
  std::vector<Route> groups;
  for (int clients : kGroupClients) {
    Route g = routes[0];
    g.name = clients == 4 ? "GET /api/status, 4 clients at once" : "GET /api/status, 16 clients at once";
    g.clients = clients;
    groups.push_back(g);
  }
  auto drive = [](const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      work();
      done = true;
    });
    if (!kernel_run_until([](void* d) { return static_cast<std::atomic<bool>*>(d)->load(); }, &done, 600'000)) {
      // The clock stops here, and with it the network: a client still
      // waiting would wait for good.
      std::fprintf(stderr, "bench_api: the clients were not answered within 600 s of device time\n");
      std::fflush(stderr);
      _exit(1);
    }
    client.join();
  };
  for (Route& route : routes) drive([&] { run_route(port, &route, kRequests); });
  for (Route& group : groups) drive([&] { run_group(port, &group); });

  std::printf("The web API through the forwarded port, %d requests a route on one keep-alive connection\n", kRequests);
  std::printf("(the groups: %d requests a client, each on its own keep-alive connection)\n", kGroupRequests);
  std::printf("%-36s %12s %12s %12s %8s %8s\n", "route", "median ms", "p99 ms", "req/wall s", "failed", "broken");
  int failed = 0;
  int broken = 0;
  auto print = [&](const Route& route) {
    std::printf("%-36s %12.3f %12.3f %12.1f %8d %8d\n", route.name, percentile(route.latency_ms, 0.5),
                percentile(route.latency_ms, 0.99), route.wall_s > 0 ? route.latency_ms.size() / route.wall_s : 0.0,
                route.failed, route.broken);
    failed += route.failed;
    broken += route.broken;
  };
  for (const Route& route : routes) print(route);
  for (const Route& group : groups) print(group);
  const Route& sixteen = groups.back();
  std::printf("%d clients at once: %d of %d connections refused or broken (goal 0: %s)\n", sixteen.clients,
              sixteen.broken, sixteen.clients, sixteen.broken == 0 ? "met" : "MISSED");
  std::printf("(latency in device time; the drawing API is not in this build, so the POST is the volume's)\n");
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
  _exit(failed == 0 && broken == 0 ? 0 : 1);
}
