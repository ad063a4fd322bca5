#include "run/checkpoint.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/disk.h"
#include "control/run_state.h"
#include "run/k_range.h"

namespace {

constexpr size_t MAX_READ_CHARS = 99;
constexpr size_t MAX_HEADER_CHARS = 69;

std::string file_name(int is_fermat, uint32_t exponent) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%u.ckp", is_fermat ? "F" : "M", exponent);
  return name;
}

/// The header "<exponent> <bit_min> <step_bit_max> <k_lo> <k_hi> 4620 0.26:" with the stage's
/// effective k bounds, in full. Where the own bounds and the stage's k range lie below 2^32 it
/// is the header that zarn wrote when only the low 32 bits of the own bounds took part.
std::string header(int is_fermat, uint32_t exponent, int bit_min, int step_bit_max,
                   uint64_t k_min, uint64_t k_max) {
  char text[160];
  std::snprintf(text, sizeof text, "%u %d %d %" PRIu64 " %" PRIu64 " %d %s:", exponent, bit_min,
                step_bit_max, effective_k_min(exponent, bit_min, is_fermat, k_min),
                effective_k_max(exponent, step_bit_max, is_fermat, k_max), ZARN_NUM_CLASSES,
                ZARN_VERSION);
  return text;
}

/// The whole content: header, " <class> <factors>" and " <CRC of all that>".
std::string content(const std::string& head, int last_class, int factors) {
  char tail[32];
  std::snprintf(tail, sizeof tail, " %d %d", last_class, factors);
  std::string text = head + tail;
  std::snprintf(tail, sizeof tail, " %08X", checkpoint_checksum(text.data(), text.size()));
  return text + tail;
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

void checkpoint_write(int is_fermat, uint32_t exponent, int bit_min, int step_bit_max,
                      uint64_t k_min, uint64_t k_max, int last_class, int factors) {
  const std::string name = file_name(is_fermat, exponent);
  const std::string tmp = name + ".tmp";
  const std::string text =
      content(header(is_fermat, exponent, bit_min, step_bit_max, k_min, k_max), last_class, factors);
  if (!disk::replace_file(name.c_str(), tmp.c_str(), text))
    std::printf("WARNING, could not write checkpoint file \"%s\"\n", name.c_str());
}

int checkpoint_read(int is_fermat, uint32_t exponent, int bit_min, int step_bit_max,
                    uint64_t k_min, uint64_t k_max, int nocheck, int* last_class, int* factors) {
  *last_class = -1;
  *factors = 0;
  const std::string head = header(is_fermat, exponent, bit_min, step_bit_max, k_min, k_max);
  const std::string name = file_name(is_fermat, exponent);
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return 0;
  char buf[MAX_READ_CHARS + 1];
  const size_t len = std::fread(buf, 1, MAX_READ_CHARS, f);
  std::fclose(f);
  buf[len] = '\0';
  const std::string text(buf, len);

  if (head.size() > MAX_HEADER_CHARS || text.compare(0, head.size(), head) != 0) return 0;
  int c, n;
  if (std::sscanf(buf + head.size(), "%d %d", &c, &n) != 2) return 0;
  if (c < 0 || c >= ZARN_NUM_CLASSES || n < 0) return 0;
  if (!nocheck && text != content(head, c, n)) return 0;  // checksum, extra or damaged text
  *last_class = c;
  *factors = n;
  return 1;
}

void checkpoint_delete(int is_fermat, uint32_t exponent) {
  const std::string name = file_name(is_fermat, exponent);
  if (std::remove(name.c_str()) != 0 && errno != ENOENT)
    std::printf("WARNING: can't delete the checkpoint file \"%s\"\n", name.c_str());
}
