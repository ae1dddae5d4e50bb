#include "firmware_applications_t52/applications.h"

#include "storage.h"

// Rows are added as the services are built, in the table's order.
const TessandInternalApplication TESSAND_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, TessandInternalApplicationFlagDefault},
};
const size_t TESSAND_SERVICES_COUNT = sizeof(TESSAND_SERVICES) / sizeof(TESSAND_SERVICES[0]);
