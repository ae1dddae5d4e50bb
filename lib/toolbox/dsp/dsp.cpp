/*
 * Smooths one sample a call; the caller keeps the previous output.
 */
#include "toolbox/dsp/dsp.h"

float dsp_low_pass(float input, float prev_output, float alpha) { return alpha * prev_output + (1.0f - alpha) * input; }
