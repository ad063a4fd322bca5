#include "run/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/boinc_app.h"
#include "common/version.h"
#include "config/disk.h"

namespace {

constexpr size_t MAX_READ_CHARS = 99;
constexpr size_t MAX_HEADER_CHARS = 69;

std::string file_name(const StageKey& key) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%u.ckp", key.form == Form::FERMAT ? "F" : "M", key.exponent);
  return boinc_app::file(name);
}

/// "<exponent> <bit_min> <step_bit_max> <k_lo> <k_hi> <classes> <version>:".
std::string header_text(uint32_t exponent, int bit_min, int step_bit_max, uint64_t k_lo,
                        uint64_t k_hi, int classes, const char* version) {
  char text[160];
  std::snprintf(text, sizeof text, "%u %d %d %" PRIu64 " %" PRIu64 " %d %s:", exponent, bit_min,
                step_bit_max, k_lo, k_hi, classes, version);
  return text;
}

/// The stage's header with its effective k bounds, in full. Where the own bounds and the
/// stage's k range lie below 2^32 it is the header that zarn wrote when only the low 32 bits of
/// the own bounds took part.
std::string header(const StageKey& key) {
  return header_text(key.exponent, key.bit_min, key.bit_max, key.k_min, key.k_max, ZARN_NUM_CLASSES,
                     ZARN_VERSION);
}

/// The name under which the checkpoint of that run is kept while another run uses "<name>".
std::string kept_name(const std::string& name, int bit_min, int step_bit_max, uint64_t k_lo,
                      uint64_t k_hi) {
  char tail[80];
  std::snprintf(tail, sizeof tail, ".%d-%d.%" PRIu64 "-%" PRIu64, bit_min, step_bit_max, k_lo, k_hi);
  return name + tail;
}

/// The whole content: header, " <class> <factors>" and " <CRC of all that>".
std::string content(const std::string& head, int last_class, int factors) {
  char tail[32];
  std::snprintf(tail, sizeof tail, " %d %d", last_class, factors);
  std::string text = head + tail;
  std::snprintf(tail, sizeof tail, " %08X", checkpoint_checksum(text.data(), text.size()));
  return text + tail;
}

bool counts_possible(int last_class, int factors) {
  return last_class >= 0 && last_class < ZARN_NUM_CLASSES && factors >= 0 &&
         factors <= CHECKPOINT_MAX_FACTORS;
}

/// What a checkpoint file holds for the run with header head.
struct Inspection {
  enum Kind { MISSING, USABLE, FOREIGN, DAMAGED } kind = MISSING;
  int last_class = -1, factors = 0;  // USABLE
  std::string why;                   // FOREIGN, DAMAGED: why it is not used
  std::string keep_as;               // FOREIGN: the name carrying its own range
};

Inspection inspect(const std::string& name, const std::string& head, int nocheck) {
  Inspection r;
  // Opened without blocking (a FIFO of that name waits for no writer) and read only when it is
  // a regular file.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return r;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.kind = Inspection::DAMAGED;
    r.why = "it is not a regular file";
    return r;
  }
  char buf[MAX_READ_CHARS + 1];
  size_t len = 0;
  for (ssize_t n; len < MAX_READ_CHARS && (n = ::read(fd, buf + len, MAX_READ_CHARS - len)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[len] = '\0';
  const std::string text(buf, len);
  r.kind = Inspection::DAMAGED;
  r.why = "it is damaged";

  int c, n;
  if (head.size() <= MAX_HEADER_CHARS && text.compare(0, head.size(), head) == 0 &&
      std::sscanf(buf + head.size(), "%d %d", &c, &n) == 2) {
    if (!counts_possible(c, n)) {
      r.why = "its class or factor count cannot be right";
    } else if (nocheck || text == content(head, c, n)) {  // checksum, extra or damaged text
      r.kind = Inspection::USABLE;
      r.last_class = c;
      r.factors = n;
    } else {
      r.why = "its checksum does not match";
    }
    return r;
  }

  // Another run's file, intact: exactly what the writer makes from its own fields.
  unsigned exponent;
  int bit_min, bit_max, classes;
  uint64_t k_lo, k_hi;
  char version[16];
  if (std::sscanf(buf, "%u %d %d %" SCNu64 " %" SCNu64 " %d %15[^: ]", &exponent, &bit_min,
                  &bit_max, &k_lo, &k_hi, &classes, version) != 7)
    return r;
  const std::string own = header_text(exponent, bit_min, bit_max, k_lo, k_hi, classes, version);
  if (own == head || text.compare(0, own.size(), own) != 0 ||
      std::sscanf(buf + own.size(), "%d %d", &c, &n) != 2 || !counts_possible(c, n) ||
      text != content(own, c, n))
    return r;
  if (classes != ZARN_NUM_CLASSES || std::strcmp(version, ZARN_VERSION) != 0) {
    r.why = "another version of zarn wrote it";
    return r;
  }
  char why[160];
  std::snprintf(why, sizeof why, "it is for another run (%d to %d bits, k %" PRIu64 " to %" PRIu64 ")",
                bit_min, bit_max, k_lo, k_hi);
  r.kind = Inspection::FOREIGN;
  r.why = why;
  r.keep_as = kept_name(name, bit_min, bit_max, k_lo, k_hi);
  return r;
}

}  // namespace

uint32_t checkpoint_checksum(const char* text, size_t len) {
  uint32_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    for (int bit = 7; bit >= 0; --bit) {
      const uint32_t top = crc >> 31;
      const uint32_t next = (byte >> bit) & 1u;
      crc <<= 1;
      if (top != next) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

void checkpoint_write(const StageKey& key, int last_class, int factors) {
  const std::string name = file_name(key);
  const std::string tmp = name + ".tmp";
  const std::string text = content(header(key), last_class, factors);
  if (!disk::replace_file(name.c_str(), tmp.c_str(), text))
    std::printf("WARNING, could not write checkpoint file \"%s\"\n", name.c_str());
}

int checkpoint_read(const StageKey& key, int nocheck, int* last_class, int* factors) {
  const Inspection r = inspect(file_name(key), header(key), nocheck);
  *last_class = r.last_class;
  *factors = r.factors;
  return r.kind == Inspection::USABLE;
}

int checkpoint_resume(const StageKey& key, int nocheck, int verbosity, int* last_class,
                      int* factors) {
  *last_class = -1;
  *factors = 0;
  const std::string name = file_name(key);
  const std::string head = header(key);
  const std::string own_kept = kept_name(name, key.bit_min, key.bit_max, key.k_min, key.k_max);
  Inspection r = inspect(name, head, nocheck);
  if (r.kind == Inspection::FOREIGN || r.kind == Inspection::DAMAGED) {
    // Out of the way, so that the next save does not overwrite it.
    const std::string to = r.kind == Inspection::FOREIGN ? r.keep_as : name + ".bad";
    if (std::rename(name.c_str(), to.c_str()) != 0) {
      if (verbosity >= 1)
        std::printf("checkpoint file \"%s\" not used: %s\n", name.c_str(), r.why.c_str());
      std::printf("WARNING: can't rename the checkpoint file \"%s\" to \"%s\"\n", name.c_str(),
                  to.c_str());
      return 0;
    }
    if (verbosity >= 1)
      std::printf("checkpoint file \"%s\" not used: %s; kept as \"%s\"\n", name.c_str(),
                  r.why.c_str(), to.c_str());
    if (to == own_kept) return 0;  // not this run's after all (another exponent in its header)
    r.kind = Inspection::MISSING;
  }
  if (r.kind == Inspection::MISSING) {
    // The file kept for this very run while another one used "<name>".
    r = inspect(own_kept, head, nocheck);
    if (r.kind == Inspection::MISSING) return 0;
    if (r.kind != Inspection::USABLE) {
      if (verbosity >= 1)
        std::printf("checkpoint file \"%s\" not used: %s\n", own_kept.c_str(), r.why.c_str());
      return 0;
    }
    // From now on it is the run's own file again: saved over, and removed at the end.
    if (std::rename(own_kept.c_str(), name.c_str()) != 0) {
      std::printf("WARNING: can't rename the checkpoint file \"%s\" to \"%s\"\n",
                  own_kept.c_str(), name.c_str());
      return 0;
    }
    if (verbosity >= 1) std::printf("using the kept checkpoint file \"%s\"\n", own_kept.c_str());
  }
  *last_class = r.last_class;
  *factors = r.factors;
  return 1;
}

void checkpoint_delete(const StageKey& key) {
  const std::string name = file_name(key);
  if (std::remove(name.c_str()) != 0 && errno != ENOENT)
    std::printf("WARNING: can't delete the checkpoint file \"%s\"\n", name.c_str());
}
