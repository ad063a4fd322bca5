/*
 * Works out a memory ceiling by passing one candidate limit after another through take, which
 * keeps the smallest together with its source. The bound from set_memory_bound waits in two
 * globals until memory_allowed takes it last, so it must be set before the query it should affect.
 * Separately, a failed allocation is turned into a message and an immediate exit.
 */
#include "common/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

namespace {

uint64_t g_bound = 0;
std::string g_bound_source;

// Zero means "no limit known" and is skipped; on a tie the source taken first keeps its name.
void take(MemoryAllowed* m, uint64_t bytes, const char* source) {
  if (bytes != 0 && bytes < m->bytes) {
    m->bytes = bytes;
    m->source = source;
  }
}

/// The number in a cgroup limit file; 0 for "max", a missing file or anything else.
uint64_t read_limit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // A number too large for 64 bits saturates to the maximum, which take never finds smaller, so it
  // acts as no limit.
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

/// The cgroup limit of this process: v2's memory.max of its own group and of every group
/// above it that is visible, else v1's memory.limit_in_bytes (whose "no limit" is a huge
/// number, above the machine's memory).
void take_cgroup(MemoryAllowed* m) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (controllers.empty()) {  // v2
      // Climbs to the root: "/a/b" reads the limits of "/a/b", "/a" and then "", where the loop
      // ends.
      for (;;) {
        take(m, read_limit("/sys/fs/cgroup" + path + "/memory.max"), "the cgroup's memory.max");
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
      }
    } else if (controllers.find("memory") != std::string::npos) {
      take(m, read_limit("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"),
           "the cgroup's memory.limit_in_bytes");
    }
  }
}

}  // namespace

MemoryAllowed memory_allowed() {
  MemoryAllowed m;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) take(&m, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page), "the machine's memory");
  take_cgroup(&m);
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    take(&m, static_cast<uint64_t>(rl.rlim_cur), "RLIMIT_AS (ulimit -v)");
  if (const char* env = std::getenv("ZARN_MEMORY_BOUND")) {
    char* end;
    const unsigned long long v = std::strtoull(env, &end, 10);
    // The whole text must be a number: "4G" or an empty value is ignored, not read in part.
    if (end != env && *end == '\0') take(&m, v, "ZARN_MEMORY_BOUND");
  }
  take(&m, g_bound, g_bound_source.c_str());
  return m;
}

void set_memory_bound(uint64_t bytes, const char* source) {
  g_bound = bytes;
  g_bound_source = source ? source : "";
}

void out_of_memory(const char* what) {
  // The text is built on the stack and sent with write, as operator new may just have failed.
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "\nERROR: out of memory%s%s: zarn ends here (a lower HostSieveBound or GPUSieveSize, "
                              "or more memory for this process, lets it run)\n",
                              what ? " for " : "", what ? what : "");
  if (n > 0 && ::write(STDOUT_FILENO, text, static_cast<size_t>(n)) < 0) {
  }
  ::_exit(1);
}

void install_out_of_memory_handler() {
  // operator new calls its handler again whenever it returns, so this one must not return.
  std::set_new_handler([] { out_of_memory(nullptr); });
}
