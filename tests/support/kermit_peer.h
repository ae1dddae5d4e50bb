// A Kermit program of the distribution (gkermit, C-Kermit) on the slave side
// of a pseudo-terminal, in a folder of its own; the test holds the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

struct KermitPeer {
  int master = -1;
  pid_t pid = -1;
  std::string dir;
};

// Starts `argv` (the program first) with the pty as its terminal at `baud`.
inline bool kermit_peer_start(KermitPeer* peer, const std::vector<std::string>& argv, speed_t baud = B921600) {
  char pattern[] = "/tmp/kermit_peer_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  peer->dir = pattern;
  peer->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (peer->master < 0 || grantpt(peer->master) != 0 || unlockpt(peer->master) != 0) return false;
  const std::string slave_name = ptsname(peer->master);
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) return false;
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, baud);
  tcsetattr(slave, TCSANOW, &tio);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string home = "HOME=" + peer->dir;
  peer->pid = fork();
  if (peer->pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    if (chdir(peer->dir.c_str()) != 0) _exit(126);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    putenv(const_cast<char*>(home.c_str()));  // no init file of the user's
    execvp(args[0], args.data());
    _exit(127);
  }
  close(slave);
  return peer->pid > 0;
}

// Waits until the program reads its terminal: it has set the terminal up by
// then (which may drop what was written before), so the first packet may go.
// A sender of ours never sends again, so starting earlier can lose the
// Send-Init for good on a busy machine. False after `seconds` or at its end.
inline bool kermit_peer_wait_ready(const KermitPeer& peer, int seconds = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string path = "/proc/" + std::to_string(peer.pid) + "/syscall";
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    if (!in) return false;                                                // gone
    std::string number, fd;                                               // "running" while it runs
    if (in >> number >> fd && number == "0" && fd == "0x0") return true;  // read(0, ...)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits for the program's end (up to `seconds`); its exit status, -1 otherwise.
inline int kermit_peer_wait(KermitPeer* peer, int seconds = 120) {
  int status = 0;
  for (int i = 0; i < seconds * 100; i++) {
    if (waitpid(peer->pid, &status, WNOHANG) == peer->pid) {
      peer->pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The one file the program received, whatever case it gave the name.
inline bool kermit_peer_received(const KermitPeer& peer, std::vector<uint8_t>* data) {
  for (const auto& entry : std::filesystem::directory_iterator(peer.dir)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || (name != "FIRMWA.RPS" && name != "firmwa.rps")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  return false;
}

inline void kermit_peer_stop(KermitPeer* peer) {
  if (peer->pid > 0) {
    kill(peer->pid, SIGKILL);
    waitpid(peer->pid, nullptr, 0);
    peer->pid = -1;
  }
  if (peer->master >= 0) close(peer->master);
  peer->master = -1;
  if (!peer->dir.empty()) std::filesystem::remove_all(peer->dir);
  peer->dir.clear();
}

// Waits up to 60 s of host time for the master side to be ready for
// `events`. A caller in a firmware thread gives `pause` (a delay of its
// kernel) so that it never blocks the scheduler in the host; otherwise the
// wait is the host's.
inline bool kermit_peer_ready(const KermitPeer& peer, short events, void (*pause)()) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{peer.master, events, 0};
    int n = poll(&p, 1, pause == nullptr ? 60'000 : 0);
    if (n > 0) return (p.revents & events) != 0;
    if (n < 0 || pause == nullptr) return false;
    pause();
  }
  return false;
}

// Writes all of `data` to the master side; a receiver that gave up reads no
// more, so no write waits for ever.
inline size_t kermit_peer_write(const KermitPeer& peer, const uint8_t* data, size_t length, void (*pause)() = nullptr) {
  size_t done = 0;
  while (done < length && kermit_peer_ready(peer, POLLOUT, pause)) {
    ssize_t n = write(peer.master, data + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Reads what the program sent within 60 s; 0 on time-out or its end.
inline size_t kermit_peer_read(const KermitPeer& peer, uint8_t* buffer, size_t size, void (*pause)() = nullptr) {
  if (!kermit_peer_ready(peer, POLLIN, pause)) return 0;
  ssize_t n = read(peer.master, buffer, size);
  return n > 0 ? static_cast<size_t>(n) : 0;
}
