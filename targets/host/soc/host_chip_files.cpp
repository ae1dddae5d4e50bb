/*
 * Remembers the data folder and the card image's name, and hands models blocks of bytes backed by
 * files in that folder. The folder must be set before a state file is opened, as the path is built
 * at that moment; a later change leaves open files where they are. When there is no folder, or the
 * file cannot be opened, sized or mapped, the block is zeroed heap memory instead, and closing
 * releases whichever kind it was.
 */
#include "host_chip_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "soc/host_chip.h"

namespace host_chip_detail {
namespace {

// Allocated once and not freed, so the string is still there while static destructors run at exit.
std::string& dir() {
  static auto* d = new std::string;
  return *d;
}

std::string& image() {
  static auto* name = new std::string("card.img");
  return *name;
}

}  // namespace

void set_card_image(const char* name) { image() = name != nullptr && *name != 0 ? name : "card.img"; }

const char* card_image() { return image().c_str(); }

void set_data_dir(const char* path) { dir() = path != nullptr ? path : ""; }

std::string data_path(const char* name) { return dir().empty() ? std::string() : dir() + "/" + name; }

StateFile state_file_open(const char* name, size_t size) {
  StateFile file{nullptr, size, true, false};
  std::string path = data_path(name);
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      file.fresh = static_cast<size_t>(st.st_size) != size;
      if (file.fresh && st.st_size != 0) {
        std::fprintf(stderr, "host chip: %s held %lld bytes, not %zu: replaced by a fresh one\n", path.c_str(),
                     static_cast<long long>(st.st_size), size);
      }
      // Cutting to 0 first drops the old bytes, so the file grows back as zeros; sizing it
      // directly would keep the old start.
      if (file.fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        std::fprintf(stderr, "host chip: cannot size %s: %s\n", path.c_str(), std::strerror(errno));
      } else {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
          file.data = static_cast<uint8_t*>(p);
          file.mapped = true;
        } else {
          std::fprintf(stderr, "host chip: cannot map %s: %s; its state lives in memory for this run\n", path.c_str(),
                       std::strerror(errno));
        }
      }
    } else {
      std::fprintf(stderr, "host chip: cannot open %s: %s; its state lives in memory for this run\n", path.c_str(),
                   std::strerror(errno));
    }
    // The mapping outlives the descriptor.
    if (fd >= 0) ::close(fd);
  }
  if (file.data == nullptr) {
    file.data = new uint8_t[size]();
    // A file of the right size that failed to map had left this false, yet the heap block is all
    // zeros.
    file.fresh = true;
  }
  return file;
}

void state_file_close(StateFile* file) {
  if (file->data == nullptr) return;
  if (file->mapped) {
    ::munmap(file->data, file->size);
  } else {
    delete[] file->data;
  }
  *file = StateFile{};
}

}  // namespace host_chip_detail

HostStateFile host_chip_state_file_open(const char* name, size_t size) {
  const host_chip_detail::StateFile file = host_chip_detail::state_file_open(name, size);
  return HostStateFile{file.data, file.size, file.fresh, file.mapped};
}

void host_chip_state_file_close(HostStateFile* file) {
  if (file->data == nullptr) return;
  host_chip_detail::StateFile state{file->data, file->size, file->fresh, file->mapped};
  host_chip_detail::state_file_close(&state);
  *file = HostStateFile{};
}
