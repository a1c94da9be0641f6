// The ground the dumper stands on: what it inherits across exec from the
// crashed app's crash handler (descriptors, signal dispositions, resource
// limits) made safe before it opens anything or writes a byte.
#ifndef ZV_DUMPER_INHERITED_GROUND_H
#define ZV_DUMPER_INHERITED_GROUND_H

// The most descriptors the dumper holds at one time besides 0-2 and the
// tombstone: the log tool's pipe, both ends while its child starts. Every
// other reader (a /proc file, a directory listing, a library's file) holds
// one, and only while it reads through it.
constexpr int GROUND_WORKING_DESCRIPTORS = 2;

// Descriptors 0-2, the tombstone and the working ones.
constexpr int GROUND_DESCRIPTORS_NEEDED = 3 + 1 + GROUND_WORKING_DESCRIPTORS;

// In this order, each step whatever the one before it did:
//  - the soft limits RLIMIT_CPU, RLIMIT_FSIZE and RLIMIT_NOFILE raised to
//    their hard limits (a leak that filled the table, a small file-size
//    limit or a spent CPU budget of the app is not the dumper's);
//  - SIGPIPE and SIGXFSZ ignored: a write that fails returns its error;
//  - every descriptor from 3 up closed (descriptor 0 carries the request;
//    common/descriptor_close.h);
//  - each of 0-2 that is closed opened on /dev/null, so that the tombstone
//    opened next can be none of them (log lines go to descriptor 2).
// Opens nothing that stays open but those, logs nothing, writes nothing.
void make_inherited_ground();

// True when the descriptor limit leaves fewer than GROUND_DESCRIPTORS_NEEDED:
// the caller then gives descriptor 0, spent once the request is read, to the
// tombstone, so that the working descriptors still fit.
bool descriptor_room_is_tight();

#endif
