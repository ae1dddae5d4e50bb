// Shared by the routing's source files; not for use outside targets/host/heap.
#pragma once

// Defined by the standard-output routing, so that linking the allocation
// routing always brings it along.
extern const bool host_stdio_routed;
// Defined by the file streams' routing, for the same reason.
extern const bool host_files_routed;
