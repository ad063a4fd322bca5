/*
 * Keeps two processes from working in the same folder and clears temporary files that an
 * interrupted run left there. The lock has to come first, since without it the cleanup could
 * delete a file another process is still writing.
 */
#include "control/folder_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/boinc_app.h"

FolderLock lock_folder() {
  const std::string lock_file = boinc_app::file(FOLDER_LOCK_FILE);
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);  // flock needs no write access
  if (fd < 0) return FOLDER_NO_LOCK;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return FOLDER_LOCKED;  // fd stays open: the lock lasts until the process ends
  // Saved before close, which may overwrite errno.
  const bool busy = errno == EWOULDBLOCK;
  ::close(fd);
  return busy ? FOLDER_BUSY : FOLDER_NO_LOCK;
}

void remove_leftover_temporaries() {
  DIR* dir = ::opendir(".");
  if (!dir) return;
  // Names are collected first so that nothing is unlinked while the directory is being read.
  std::vector<std::string> names;
  const std::string ckp_tmp = ".ckp.tmp";
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The strict comparison leaves a file named just ".ckp.tmp" alone.
    const bool ckp = name.size() > ckp_tmp.size() &&
                     name.compare(name.size() - ckp_tmp.size(), ckp_tmp.size(), ckp_tmp) == 0;
    if (ckp || name == "__worktodo__.tmp") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(name.c_str());
  }
}
