// Rewriting the work file after a stage: the line of the assignment is removed, or its lower
// bound is raised to the bit level still to do. Every other line keeps its bytes exactly (long
// lines, NUL bytes and "\r\n" line ends included), except that a removed assignment takes the
// comment and empty lines directly above it along (see modify_assignment). A line the user
// typed as an assignment (an invalid one, a "Factor=" line, a too long one) is never dropped. A UTF-8
// byte order mark at the start of the file stays there, also when the first line goes.
//
// The new content goes to "__worktodo__.tmp" in the working directory, is flushed and synced,
// and then renamed over the work file in one step, so the work file is always either the old or
// the new version. The copy keeps the work file's permissions. A work file that is a symbolic
// link stays one: the file it leads to is rewritten, through "__worktodo__.tmp" beside that
// file. Just before the rename the work file is read again; when it no longer holds exactly what
// was copied (a line appended meanwhile), the copy is dropped and the rewrite starts again from
// the new content, a few times at most.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/work_file.h"

/// Return codes of modify_assignment and clear_assignment.
enum {
  REWRITE_DONE = 0,
  REWRITE_CANT_OPEN = 3,       // the work file can't be opened or read
  REWRITE_CANT_OPEN_TMP = 4,   // "__worktodo__.tmp" can't be created, written or synced
  REWRITE_NOT_FOUND = 5,       // no line matches; the work file is unchanged
  REWRITE_CANT_RENAME = 6,     // the temporary file can't take the work file's place
  REWRITE_CHANGED = 7,         // the work file kept changing while it was rewritten
};

/// What a failed rewrite could not do, for the message: "can't <action> \"<file>\"" (for a
/// rename: to the work file), with the system's error text of `error` (an errno value).
struct RewriteFailure {
  const char* action = "";  // "open", "read", "write", "sync" or "rename"
  const char* file = "";    // the work file or "__worktodo__.tmp"
  int error = 0;
};

/// A line that went with a removed assignment: its number in the work file as it was, and its
/// text without the line end.
struct DroppedLine {
  unsigned number = 0;
  std::string text;
};

/// Finds the first valid line of the assignment `which` (its form, exponent, bit_min, bit_max,
/// and k_max when non-zero; its id and comment are not compared) and rewrites it with new_bit_min
/// as its lower bound when bit_min < new_bit_min < bit_max, or removes it otherwise. On a removal,
/// the comment and empty lines directly above the line go too: those below the last other line that
/// is neither (an assignment, valid or not) above it or, without one, below the first empty line; a
/// line whose k_min (when which.k_min is non-zero) differs is still removed but keeps the lines
/// above it. *dropped (when given) receives the lines that went with it.
/// Returns one of the codes above; on any code but 0 the work file is untouched, and for codes
/// 3, 4 and 6 *failure (when given) says which step failed and why. REWRITE_CHANGED only when
/// the file changed under every one of the retries.
int modify_assignment(const char* workfile, const assignment_line& which, int new_bit_min,
                      RewriteFailure* failure = nullptr,
                      std::vector<DroppedLine>* dropped = nullptr);

/// Removes the assignment's line: modify_assignment with new_bit_min 0.
int clear_assignment(const char* workfile, const assignment_line& which);
