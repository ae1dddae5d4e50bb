/*
 * Checks a low-pass filter where alpha is the weight of the previous output: 0.75 * 0 + 0.25 * 4 =
 * 1.
 */
#include <gtest/gtest.h>

#include "toolbox/dsp/dsp.h"

TEST(DspTest, LowPass) {
  struct Case {
    float input, prev, alpha, expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {10.0f, 2.0f, 0.0f, 10.0f},
           {10.0f, 2.0f, 1.0f, 2.0f},
           {10.0f, 2.0f, 0.5f, 6.0f},
           {4.0f, 0.0f, 0.75f, 1.0f},
       }) {
    EXPECT_FLOAT_EQ(dsp_low_pass(c.input, c.prev, c.alpha), c.expected) << c.alpha;
  }
}

TEST(DspTest, LowPassSettlesOnAStepInput) {
  float output = 0.0f;
  // Each step keeps 0.9 of the remaining gap, which 200 steps make negligible.
  for (int i = 0; i < 200; i++) output = dsp_low_pass(3.7f, output, 0.9f);
  EXPECT_NEAR(output, 3.7f, 1e-4f);
}
