// A kernel in controlled virtual time, with tasks whose bodies are lambdas.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel_controller.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelConfig config{true, true};
    kernel_init(&config);
  }
  void TearDown() override { kernel_shutdown(); }

  // A task that runs `body` once and then deletes itself.
  KernelTask* spawn(const char* name, uint8_t priority, std::function<void()> body) {
    Spawned& s = tasks_.emplace_back();
    s.body = std::move(body);
    return kernel_task_create_static(&s.tcb, name, 256, &s, priority, nullptr, [](void* arg) {
      static_cast<Spawned*>(arg)->body();
      kernel_task_delete(nullptr);
    });
  }

  void start() {
    kernel_scheduler_start_detached();
    kernel_run_until_idle();
  }

  void note(std::string what) { trace_.push_back(std::move(what)); }
  std::vector<std::string> trace_;

 private:
  struct Spawned {
    KernelTask tcb;
    std::function<void()> body;
  };
  std::deque<Spawned> tasks_;
};

inline uint32_t tick() { return kernel_tick_count(); }
