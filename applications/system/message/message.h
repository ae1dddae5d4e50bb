// The message screen: shows its launch argument (or "Hello There") on the
// front display until Short Back or the loader's Exit. The desktop starts it
// with the reason an application could not be started.
#pragma once

#include <cstdint>

#define MESSAGE_DEFAULT_TEXT "Hello There"

// The thread body (row "Message" of the system application table); `args`
// is the text, or null.
int32_t message_app(void* args);
