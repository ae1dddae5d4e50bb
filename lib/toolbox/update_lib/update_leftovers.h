// What a cut update leaves on the card: a power cut or a pulled card during
// an upload or a download leaves its archive "/ext/update/upload.tar", and
// one during unpacking or checking its staging folder. Removed at each
// normal start, when no update runs yet; the folder of the manifest the
// pointer file names stays (the last staged update, for the update stage
// program), unless its staging never ended.
//
// A staging in progress is marked on the card (UPDATE_STAGING_MARK_PATH
// holds the folder's path) from before its folder is touched until it is
// staged or removed again, so a folder whose install was cut is known for
// one whatever it holds.
#pragma once

#include "storage/client/storage.h"

#define UPDATE_STAGING_MARK_PATH "/ext/.sys_update_staging.txt"

// The start hook (in its own thread): takes the one-update hold for the
// time of the removal, and does nothing when an update holds it already.
void update_leftovers_on_system_start(void);

// The removal itself, under the caller's hold.
void update_leftovers_remove(void);

// The mark of a staging into `folder`; false when it cannot be written.
bool update_leftovers_mark(Storage* storage, const char* folder);
// Its end: false when the mark stays (the card is gone).
bool update_leftovers_unmark(Storage* storage);
// Removes the folder of a staging that was cut, and its mark.
void update_leftovers_remove_marked(Storage* storage);
