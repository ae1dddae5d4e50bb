// The front matrix's row scan: 24 scan lines driven without processor work.
//
// How it works. The line timer (18 us a line) triggers a grey-scale clock
// burst of the column drivers in each line and, through a self-linked DMA
// list, shifts one row-select byte per line into the row shift registers;
// its second compare latches them. The table stays blank (0x20, no line lit)
// until the column drivers' warm-up switches it on. A frame transfer is
// armed by enabling the list's pass-complete interrupt; at the end of the
// pass that interrupt enables the timer's first compare, whose interrupt
// (at count 170 of the last line) sends Vsync and starts the frame DMA.
#pragma once

#include <cstdint>

inline constexpr int kFrontDisplayScanLines = 24;
inline constexpr uint8_t kFrontDisplayScanBlank = 0x20;
// The row-select byte of each scan line.
extern const uint8_t front_display_scan_order[kFrontDisplayScanLines];

void front_display_scan_init(void);
void front_display_scan_start(void);
void front_display_scan_deinit(void);
void front_display_scan_output_enable(bool enable);
void front_display_scan_data_sync_enable(void);
