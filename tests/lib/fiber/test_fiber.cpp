// Fibers on one host thread: each keeps its own stack, registers and
// floating-point control, and a switch lands exactly where the other left.
#include "fiber/fiber.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Pair {
  Fiber main;
  Fiber other;
  std::vector<char> stack = std::vector<char>(256 * 1024);
  std::string trace;
  uintptr_t other_local = 0;
  int other_rounding = 0;
};
Pair* g_pair = nullptr;

void ping_body(void*) {
  Pair& p = *g_pair;
  // Values on this stack live across switches.
  volatile int count = 0;
  p.other_local = reinterpret_cast<uintptr_t>(&count);
  for (;;) {
    p.trace += "o" + std::to_string(count);
    count = count + 1;
    fiber_switch(&p.other, &p.main);
  }
}

}  // namespace

TEST(FiberTest, SwitchesAlternateAndEachSideGoesOnWhereItLeft) {
  Pair pair;
  g_pair = &pair;
  fiber_adopt_thread(&pair.main);
  fiber_make(&pair.other, pair.stack.data(), pair.stack.size(), ping_body, nullptr);
  int mine = 100;
  for (int i = 0; i < 4; ++i) {
    pair.trace += "m" + std::to_string(mine++);
    fiber_switch(&pair.main, &pair.other);
  }
  EXPECT_EQ(pair.trace, "m100o0m101o1m102o2m103o3");
  auto low = reinterpret_cast<uintptr_t>(pair.stack.data());
  EXPECT_GE(pair.other_local, low);
  EXPECT_LT(pair.other_local, low + pair.stack.size()) << "the fiber ran on a stack of its own";
  fiber_release(&pair.other);
}

namespace {

void rounding_body(void*) {
  Pair& p = *g_pair;
  p.other_rounding = std::fegetround();
  std::fesetround(FE_TOWARDZERO);
  fiber_switch(&p.other, &p.main);
  p.other_rounding = std::fegetround();
  fiber_switch(&p.other, &p.main);
  for (;;) fiber_switch(&p.other, &p.main);
}

}  // namespace

// The rounding mode is part of a context, as the ABI keeps it across calls.
TEST(FiberTest, EachFiberKeepsItsOwnFloatingPointControl) {
  Pair pair;
  g_pair = &pair;
  fiber_adopt_thread(&pair.main);
  fiber_make(&pair.other, pair.stack.data(), pair.stack.size(), rounding_body, nullptr);
  std::fesetround(FE_UPWARD);
  fiber_switch(&pair.main, &pair.other);
  EXPECT_EQ(pair.other_rounding, FE_TONEAREST) << "a new fiber starts with the reset mode";
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  fiber_switch(&pair.main, &pair.other);
  EXPECT_EQ(pair.other_rounding, FE_TOWARDZERO);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  std::fesetround(FE_TONEAREST);
  fiber_release(&pair.other);
}
