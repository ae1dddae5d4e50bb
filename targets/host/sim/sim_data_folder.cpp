/*
 * Claims the data folder for one run and checks that its state can be written. The order matters:
 * the folder is made first, then locked, and only the lock's holder records its process id, tests
 * the state files and writes the unique id. Every failure after the lock file is opened closes the
 * descriptor again, so a refused start holds nothing.
 */
#include "sim_data_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string sim_data_folder_path(const SimOptions& o, const char* name) { return o.data + "/" + name; }

namespace {

constexpr const char* kLockFile = "tavobar-sim.lock";
constexpr const char* kStateFiles[] = {"card.img",         "backup.bin", "otp.bin",
                                       "option_bytes.bin", "uid.bin",    "coprocessor_user_data.bin"};

// Makes each missing parent in turn: "a/b" makes "a" at the slash and "a/b" at the end of the
// string. A leading slash leaves `partial` empty and is skipped. EEXIST passes for a plain file
// too, which is why the caller still checks for a directory.
bool make_folder(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
    if (i < path.size()) partial.push_back(path[i]);
  }
  return true;
}

// A new chip gets the id asked for; a chip keeps the id it has.
bool give_uid(const SimOptions& o) {
  const std::string path = sim_data_folder_path(o, "uid.bin");
  std::string held;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char bytes[13];
    held.assign(bytes, std::fread(bytes, 1, sizeof bytes, f));
    std::fclose(f);
    if (held == o.uid) return true;
    // Only a file as long as the id asked for counts as another chip's id; an absent, empty or
    // partly written one is written anew below.
    if (held.size() == o.uid.size()) {
      std::fprintf(stderr,
                   "tavobar-sim: the chip of data folder '%s' already has another unique id; --uid is for a new one\n",
                   o.data.c_str());
      return false;
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f != nullptr && std::fwrite(o.uid.data(), 1, o.uid.size(), f) == o.uid.size();
  // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
  // write.
  if (f != nullptr && std::fclose(f) != 0) f = nullptr;
  if (!ok || f == nullptr) {
    std::fprintf(stderr, "tavobar-sim: cannot write chip state file '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int sim_data_folder_take(const SimOptions& o) {
  const char* dir = o.data.c_str();
  struct stat st {};
  if (!make_folder(o.data) || stat(dir, &st) != 0) {
    std::fprintf(stderr, "tavobar-sim: cannot make data folder '%s': %s\n", dir, std::strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "tavobar-sim: data folder '%s' is not a folder\n", dir);
    return -1;
  }
  const std::string lock_path = sim_data_folder_path(o, kLockFile);
  // Opened without O_TRUNC, because the file may hold the process id of the run that has the lock,
  // which the refusal below prints.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    std::fprintf(stderr, "tavobar-sim: cannot write in data folder '%s': %s\n", dir, std::strerror(errno));
    return -1;
  }
  // LOCK_NB makes a second run fail at once instead of waiting for the first to end.
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    char owner[32] = {};
    const ssize_t n = ::pread(lock, owner, sizeof owner - 1, 0);
    owner[n > 0 ? n : 0] = 0;
    std::fprintf(stderr, "tavobar-sim: data folder '%s' is in use by another run (process %s)\n", dir,
                 owner[0] != 0 ? owner : "unknown");
    ::close(lock);
    return -1;
  }
  const std::string pid = std::to_string(getpid());
  // Emptied first, since a shorter id would leave old digits behind: 412 written over 98765 would
  // read 41265.
  if (ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    std::fprintf(stderr, "tavobar-sim: cannot write in data folder '%s': %s\n", dir, std::strerror(errno));
    ::close(lock);
    return -1;
  }
  // The chip keeps its state in these: each that exists must take writes.
  for (const char* name : kStateFiles) {
    const std::string path = sim_data_folder_path(o, name);
    // A missing file is fine. `lstat` does not follow links, so a symbolic link is refused as not
    // a file.
    if (lstat(path.c_str(), &st) != 0) continue;
    const int fd = S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
      std::fprintf(stderr, "tavobar-sim: cannot write chip state file '%s': %s\n", path.c_str(),
                   S_ISREG(st.st_mode) ? std::strerror(errno) : "not a file");
      ::close(lock);
      return -1;
    }
    ::close(fd);
  }
  if (!o.uid.empty() && !give_uid(o)) {
    ::close(lock);
    return -1;
  }
  return lock;
}
