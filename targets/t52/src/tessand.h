// The boot module, run once by "Init": the version banner, the boot mode,
// then one thread for each row of the service table. It lives with the
// firmware's start-up, not in the core runtime, because the table pulls in
// every service.
#pragma once

#include "version/version.h"

void tessand_init(void);
void tessand_print_version(const char* target, const Version* version);
void tessand_init_services(void);
