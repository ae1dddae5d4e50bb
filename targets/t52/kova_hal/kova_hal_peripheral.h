// A peripheral's register block as the hardware modules' public records
// point at it (a bus's controller, a port's U(S)ART). Only the modules'
// sources look inside.
#pragma once

typedef struct KovaHalPeripheral KovaHalPeripheral;
