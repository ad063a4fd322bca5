// One zarn per folder. lock_folder takes an exclusive advisory lock (flock) on "zarn.lock" in
// the working folder and holds it, through a descriptor that stays open, until the process
// ends; the operating system releases it then, however the process ends, so a killed run
// leaves no stale lock. The file itself is never removed: removing and creating it again would
// let two processes each lock a file of that name.
#pragma once

/// The lock file, in the working folder.
constexpr const char* FOLDER_LOCK_FILE = "zarn.lock";

enum FolderLock {
  FOLDER_LOCKED = 0,  // this process holds the folder
  FOLDER_BUSY = 1,    // another process holds the lock
  FOLDER_NO_LOCK = 2  // the lock file can't be created or opened (a read-only folder): no lock
};

/// Takes the lock for the rest of the process's life.
FolderLock lock_folder();

/// Removes what a killed run can leave behind: the temporary files of checkpoints
/// ("*.ckp.tmp") and of the work file ("__worktodo__.tmp") in the working folder. Only regular
/// files are removed. Call it with the lock held.
void remove_leftover_temporaries();
