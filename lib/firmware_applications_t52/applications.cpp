#include "firmware_applications_t52/applications.h"

// Rows are added as the services are built, in the table's order.
const TessandInternalApplication TESSAND_SERVICES[] = {
    {nullptr, nullptr, nullptr, 0, TessandInternalApplicationFlagDefault},
};
const size_t TESSAND_SERVICES_COUNT = 0;
