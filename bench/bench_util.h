// What the benchmarks share: a monotonic clock in seconds and the processor's name, which heads
// every table (figures mean nothing without it).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

inline double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The "model name" of /proc/cpuinfo, or "unknown processor".
inline std::string processor() {
  std::string name = "unknown processor";
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return name;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "model name", 10) != 0) continue;
    const char* c = std::strchr(line, ':');
    if (!c) continue;
    name = c + 2;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    break;
  }
  std::fclose(f);
  return name;
}

}  // namespace bench
