// Shared by the chip's source files: the data folder and the state files the
// chip keeps in it (the memory card image, backup domain, OTP area, option
// bytes, unique id).
//
// How it works. A state file is mapped into memory shared with the file, so
// that a model's plain stores are in the file at once: they survive the end
// of the run whatever way it ends (reset, crash, end of a timed run), as the
// chip's non-volatile memories would. Without a data folder the state lives
// in memory only and is lost when the chip is configured again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host_chip_detail {

void set_data_dir(const char* path);
// The memory card's image file in the data folder ("card.img" unless set).
void set_card_image(const char* name);
const char* card_image();
// The path of `name` in the data folder; empty without a data folder.
std::string data_path(const char* name);

struct StateFile {
  uint8_t* data;
  size_t size;
  // The file was made now (missing, or of another size and so remade, which
  // is reported on standard error): its contents are zero and the model
  // gives it its fresh state.
  bool fresh;
  bool mapped;
};
StateFile state_file_open(const char* name, size_t size);
void state_file_close(StateFile* file);

}  // namespace host_chip_detail
