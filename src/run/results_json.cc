#include "run/results_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/boinc_app.h"
#include "common/run_state.h"
#include "common/version.h"
#include "config/disk.h"
#include "run/k_range.h"

namespace {

const char JSON_FILE[] = "results.json.txt";

/// The factors found so far in the bit level named by the key, for its bit-level line.
struct LevelFactors {
  std::string key;
  std::vector<std::string> factors;
};
LevelFactors& level_factors() {
  static LevelFactors f;
  return f;
}

std::string level_key(const StageKey& k) {
  char key[96];
  std::snprintf(key, sizeof key, "%d %u %d %d %" PRIu64 " %" PRIu64, static_cast<int>(k.form),
                k.exponent, k.bit_min, k.bit_max, k.k_min, k.k_max);
  return key;
}

const char* form_text(Form form) { return form == Form::FERMAT ? "\"Fermat\"" : "\"MM\""; }

std::string number(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, v);
  return text;
}

/// The members every line starts with, after "type".
std::string common(const RunState& rs) {
  std::string s = ",\"program\":\"zarn\",\"version\":\"" ZARN_VERSION "\",\"form\":";
  s += form_text(rs.stage.key.form);
  s += ",\"exponent\":" + number(rs.stage.key.exponent);
  return s;
}

/// The current time in UTC as strftime's format gives it ("" should the clock fail).
std::string utc_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "";
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, format, &utc);
  return stamp;
}

/// The "os" object of the field's lines: the system's name and machine as uname gives them.
std::string os_object() {
  utsname u{};
  if (uname(&u) != 0) return "{\"os\":\"\",\"architecture\":\"\"}";
  return "{\"os\":" + json_string(u.sysname) + ",\"architecture\":" + json_string(u.machine) + "}";
}

/// The members every line ends with, before "crc32".
std::string tail(const RunState& rs) {
  const StageKey& key = rs.stage.key;
  std::string s = ",\"bit_min\":" + std::to_string(key.bit_min) +
                  ",\"bit_max\":" + std::to_string(key.bit_max) + ",\"k_min\":\"" +
                  number(key.k_min) + "\",\"k_max\":\"" + number(key.k_max) +
                  "\",\"kernel\":" + json_string(rs.stage.kernel_name);
  if (rs.settings.v5_user_id[0]) s += ",\"user\":" + json_string(rs.settings.v5_user_id);
  if (rs.settings.computer_id[0]) s += ",\"computer\":" + json_string(rs.settings.computer_id);
  if (rs.work.assignment_id[0]) s += ",\"aid\":" + json_string(rs.work.assignment_id);
  s += ",\"timestamp\":\"" + utc_now("%Y-%m-%dT%H:%M:%SZ") + "\"";
  return s;
}

/// A line in the field's names (ResultsJSON=2): type; the field's members, those of the bit
/// level (status, rangecomplete) only given; then our own members without a counterpart.
std::string field_line(const RunState& rs, const char* type, const std::string& status, const std::string& factors,
                       const std::string& level, const std::string& name, const std::string& own) {
  const StageKey& key = rs.stage.key;
  std::string s = std::string("\"type\":\"") + type + "\",\"timestamp\":\"" +
                  utc_now("%Y-%m-%d %H:%M:%S") + "\",\"exponent\":" + number(key.exponent) +
                  ",\"worktype\":\"TF\",\"status\":\"" + status +
                  "\",\"bitlo\":" + std::to_string(key.bit_min) +
                  ",\"bithi\":" + std::to_string(key.bit_max) + ",\"begink\":" + number(key.k_min) +
                  ",\"endk\":" + number(key.k_max) + level + ",\"factors\":[" + factors +
                  "],\"program\":{\"name\":\"zarn\",\"version\":\"" ZARN_VERSION "\",\"kernel\":" +
                  json_string(rs.stage.kernel_name) + "}";
  if (rs.settings.v5_user_id[0]) s += ",\"user\":" + json_string(rs.settings.v5_user_id);
  if (rs.settings.computer_id[0]) s += ",\"computer\":" + json_string(rs.settings.computer_id);
  if (rs.work.assignment_id[0]) s += ",\"aid\":" + json_string(rs.work.assignment_id);
  s += ",\"os\":" + os_object();
  s += std::string(",\"form\":") + form_text(key.form) + ",\"name\":" + json_string(name);
  return s + own;
}

/// Closes the object with its checksum and appends the line. The line counts as written once it
/// is synced; when it is not, what part of it reached the file is cut off again (the file never
/// ends in half a line) and a warning is printed. The checksum is the CRC-32 of the object
/// without its checksum member: "crc32":"<hex>", or in the field's names
/// "checksum":{"version":1,"checksum":"<hex>"}.
void append(const std::string& members, bool field) {
  const std::string object = "{" + members + "}";
  char crc[64];
  std::snprintf(crc, sizeof crc, field ? ",\"checksum\":{\"version\":1,\"checksum\":\"%08" PRIx32 "\"}}\n"
                                       : ",\"crc32\":\"%08" PRIx32 "\"}\n",
                json_crc32(object));
  const std::string line = object.substr(0, object.size() - 1) + crc;
  bool written = false;
  const int fd = ::open(boinc_app::file(JSON_FILE).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) written = disk::append_synced(fd, line);
  if (!written)
    std::printf("WARNING: can't write to \"%s\", the JSON line of the result above is not in it\n", JSON_FILE);
}

/// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_length(const std::string& s, size_t i) {
  // The caller has handled ASCII already, so a byte below 0x80 yields 0 here as well. Lead bytes
  // C0 and C1 could only start overlong forms, and F5 upwards lies beyond Unicode.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is U+20AC.
  for (size_t j = 1; j < n; ++j) {
    const unsigned char d = static_cast<unsigned char>(s[i + j]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  // overlong forms, surrogates, beyond U+10FFFF
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return n;
}

}  // namespace

uint32_t json_crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch. Empty input returns 0.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t n = utf8_length(text, i)) {
      out.append(text, i, n);
      i += n;
      continue;
    } else {
      // Just one byte is consumed, so scanning resumes at the very next one: E2 82 followed by A
      // becomes two replacements and then A.
      out += "\\ufffd";
    }
    ++i;
  }
  return out + "\"";
}

void json_factor(const RunState& rs, const std::string& name, const char* decimal) {
  if (rs.settings.results_json != 1 && rs.settings.results_json != 2) return;
  LevelFactors& level = level_factors();
  const std::string key = level_key(rs.stage.key);
  if (level.key != key) level = {key, {}};
  level.factors.push_back(decimal);
  if (rs.settings.results_json == 2) {
    append(field_line(rs, "factor", "F", "\"" + std::string(decimal) + "\"", "", name, ""), true);
    return;
  }
  append("\"type\":\"factor\"" + common(rs) + ",\"name\":" + json_string(name) + ",\"factor\":\"" + decimal + "\"" +
             tail(rs),
         false);
}

void json_bit_level(const RunState& rs, int factors) {
  if (rs.settings.results_json != 1 && rs.settings.results_json != 2) return;
  LevelFactors& level = level_factors();
  std::string list;
  if (level.key == level_key(rs.stage.key))
    for (const std::string& f : level.factors) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  level = {};
  const bool complete = rs.progress.class_counter >= ZARN_NEEDED_CLASSES;
  const std::string classes = ",\"classes_done\":" + std::to_string(rs.progress.class_counter);
  const std::string count = ",\"factor_count\":" + std::to_string(factors);
  if (rs.settings.results_json == 2) {
    append(field_line(rs, "bitlevel", factors ? "F" : "NF", list,
                      std::string(",\"rangecomplete\":") + (complete ? "true" : "false"), rs.work.assignment_name,
                      classes + count),
           true);
    return;
  }
  append("\"type\":\"bitlevel\"" + common(rs) + ",\"name\":" + json_string(rs.work.assignment_name) + classes +
             ",\"complete\":" + (complete ? "true" : "false") + count + ",\"factors\":[" + list + "]" + tail(rs),
         false);
}
