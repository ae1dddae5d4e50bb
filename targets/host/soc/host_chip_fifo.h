// A model's hardware FIFO held in place: the register paths run on the
// firmware's thread without the chip lock, so they allocate nothing.
#pragma once

#include <array>
#include <cstddef>

namespace host_chip_detail {

template <typename T, size_t N>
class HostChipFifo {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T front() const { return at_[head_]; }
  void push_back(T value) {
    at_[(head_ + count_) % N] = value;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) % N;
    --count_;
  }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<T, N> at_{};
  size_t head_ = 0, count_ = 0;
};

}  // namespace host_chip_detail
