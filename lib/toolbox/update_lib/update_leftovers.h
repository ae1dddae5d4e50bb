// What a cut update leaves on the card: a power cut or a pulled card during
// an upload or a download leaves its archive "/ext/update/upload.tar", and
// one during unpacking its staging folder. Removed at each normal start,
// when no update runs yet; the folder of the manifest the pointer file
// names stays (the last staged update, for the update stage program).
#pragma once

// The start hook (in its own thread): takes the one-update hold for the
// time of the removal, and does nothing when an update holds it already.
void update_leftovers_on_system_start(void);

// The removal itself, under the caller's hold.
void update_leftovers_remove(void);
