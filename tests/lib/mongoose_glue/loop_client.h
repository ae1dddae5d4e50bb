// A blocking client over the device stack's loopback interface, for the
// tests' own requests to a server on port 80 of the same stack. Call it from
// a firmware thread attached to the stack.
#pragma once

#include <string>

// Sends `request` and returns everything the server sent until it closed.
std::string loop_client_ask(const std::string& request);
