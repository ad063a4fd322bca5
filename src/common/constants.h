// The constants the whole program shares: the classes of k, the block size of every launch,
// the sieve's default prime count. Plain macros and constants, usable in host and device code.
#pragma once

/// Classes of k (4 * 3 * 5 * 7 * 11), of which 960 can hold factors. Consecutive sieve bits of
/// one class are ZARN_NUM_CLASSES apart in k.
#define ZARN_NUM_CLASSES 4620
#define ZARN_NEEDED_CLASSES 960

/// Threads in every block the program launches.
#define ZARN_THREADS_PER_BLOCK 256

/// Room for a work-file line's assignment id with its terminating NUL: the reader parses the
/// first 100 characters of a line, so an id is shorter than that.
#define WORK_ID_CHARS 100

