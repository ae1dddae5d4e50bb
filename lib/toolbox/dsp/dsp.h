// Small signal helpers.
#pragma once

// First-order low-pass: alpha * prev_output + (1 - alpha) * input. Alpha 0
// follows the input, alpha 1 holds the previous output.
float dsp_low_pass(float input, float prev_output, float alpha);
