// Access to the library's three process-wide references (productLocalejs,
// sdkVerSion, requestNonce) from any Java thread.
//
// Design: one mutex guards every read and every store of the three
// variables. A reader never uses a stored global reference directly; under
// the lock it takes its own local reference (NewLocalRef), which stays valid
// for the reader's native frame whatever happens to the global one. A writer
// swaps in the new global reference under the lock and releases the old one
// after unlocking: once the swap is done no reader can still be about to
// copy the old reference, so releasing it is safe, and the number of live
// global references stays at most three.
#ifndef ZV_SIGNLIB_SIGNLIB_STATE_H
#define ZV_SIGNLIB_SIGNLIB_STATE_H

#include <jni.h>

// A new local reference to the string held in *slot, or null when the slot
// is null (or the VM is out of memory, with the exception pending).
jstring signlib_state_get(JNIEnv* env, jstring* slot);

// Stores a global reference to `value` in *slot unless the slot already
// holds one; the first value wins. Returns the slot's value afterwards.
// A null `value` stores nothing.
jstring signlib_state_set_once(JNIEnv* env, jstring* slot, jstring value);

// Stores a global reference to `value` in *slot, releasing the reference it
// replaces. A null `value` stores nothing.
void signlib_state_replace(JNIEnv* env, jstring* slot, jstring value);

// True when *slot holds a reference (read under the lock).
bool signlib_state_is_set(jstring* slot);

// Serialises the loading of the product locale so that the asset is read
// once even when threads race to load it. Not taken by the functions above,
// so holding it while calling them is fine.
void signlib_load_lock();
void signlib_load_unlock();

#endif
