// Allocation and free through the routed path (malloc on a firmware thread,
// which reaches the firmware heap) and the host's own malloc, per pair.
#pragma once

double bench_heap_routed();
double bench_heap_host();
