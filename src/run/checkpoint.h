// Checkpoint file of a run: which class finished last and how many factors were found.
//
// @brief One file per form and exponent in the working folder, "M127.ckp" or "F40.ckp", holding
// one line without a line end:
//   "<exponent> <bit_min> <step_bit_max> <k_lo> <k_hi> 4620 0.26: <last class> <factors> <CRC>"
// The fields up to the colon are the header that identifies the run: k_lo and k_hi are the
// stage's first and last k, in full. The CRC (8 upper-case hex digits) covers everything before
// the space that precedes it. A file whose header or checksum does not match is not used. A new
// checkpoint is written to "<name>.tmp", synced and renamed over the old one, so a crash or a
// full disk never leaves a damaged file in place of a good one.
//
// The run driver resumes through checkpoint_resume, which never lets a file that is not the
// run's own be overwritten: another run's intact file is kept as
// "<name>.<bit_min>-<step_bit_max>.<k_lo>-<k_hi>" (e.g. "M31.ckp.60-61.268435456-536870911")
// and taken up again when that run comes back; a damaged one is kept as "<name>.bad".
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/constants.h"
#include "common/result_buffer.h"
#include "common/stage_key.h"

/// CRC-32 with generator 0x04C11DB7, most significant bit first, initial value 0, no reflection
/// and no final inversion. "123456789" gives 0x89A1897F.
uint32_t checkpoint_checksum(const char* text, size_t len);

/// The most factors a checkpoint may count. Each of a stage's 960 needed classes adds the count
/// word of its result buffer, which wraps to 0 after 10000 (the buffer keeps only the first 10
/// factors, but the word counts on), so no stage reports more than 960 * 10000; a larger count
/// was never written by zarn. The bound also keeps the total far from the int limit as the
/// remaining classes add to it.
constexpr int CHECKPOINT_MAX_FACTORS = ZARN_NEEDED_CLASSES * static_cast<int>(factoring::RES_COUNT_LIMIT);

/// Saves the checkpoint of the stage; the header holds the key's bit levels and k bounds. A file
/// that cannot be written gives "WARNING, could not write checkpoint file ..." and the previous
/// file stays as it was.
void checkpoint_write(const StageKey& key, int last_class, int factors);

/// 1 with *last_class and *factors when "M<p>.ckp"/"F<n>.ckp" belongs to the stage and is intact
/// (or, with nocheck, whatever its checksum says); 0 otherwise, with *last_class = -1 and
/// *factors = 0. The class must be 0..4619 and the count 0..CHECKPOINT_MAX_FACTORS.
int checkpoint_read(const StageKey& key, int nocheck, int* last_class, int* factors);

/// checkpoint_read for the run driver. When the file is there but not this run's, it is renamed
/// out of the way (another run's intact file to the name carrying that run's range, anything
/// else to "<name>.bad") and, at verbosity >= 1, "checkpoint file "..." not used: <why>; kept
/// as "..."" is printed. Then the file kept earlier for this run's own range is tried; when it
/// is used, it is renamed back to "<name>" first.
int checkpoint_resume(const StageKey& key, int nocheck, int verbosity, int* last_class,
                      int* factors);

/// Removes the stage's file (the one of its form and exponent); a missing file is fine, any
/// other failure prints a warning.
void checkpoint_delete(const StageKey& key);
