// What a model works out from registers (another block's, or its own), kept
// while what it was worked out from stays: a counter of changes such as the
// clock tree's or the pins' functions, with the registers it also read.
#pragma once

#include <cstdint>

namespace host_chip_detail {

template <typename T, typename Key = uint32_t>
struct HostChipKept {
  bool known = false;
  Key key{};
  T value{};
};

// The kept value, worked out again when `key` moved since.
template <typename T, typename Key, typename WorkOut>
const T& host_chip_kept(HostChipKept<T, Key>& k, const Key& key, WorkOut work_out) {
  if (!k.known || !(k.key == key)) k = HostChipKept<T, Key>{true, key, work_out()};
  return k.value;
}

}  // namespace host_chip_detail
