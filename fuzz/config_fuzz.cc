// zarn.ini with fuzzed content: read_config must keep every setting in its range, and
// ini_read_int / ini_read_string must agree with a plain model of how the file is read (whole
// lines, each taken up to a NUL byte, a leading byte order mark skipped, "key=" at the start of
// a line).
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "config/config.h"
#include "fuzz_util.h"

namespace {

/// The whole lines of the file, line ends included, each cut at a NUL byte; a UTF-8 byte order
/// mark in front of the first one dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The "\n" stays part of its line, and a last line without one runs to the end of the text:
    // "A=1\nB" gives "A=1\n" and "B".
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    // The mark counts only at offset 0 of the file and has to go before the key comparison, which
    // looks at the start of the line.
    if (pos == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // Without a NUL, find gives npos and the whole line is kept. What follows a NUL is dropped
    // rather than read as a new line, since pos moves on to the end of the uncut line.
    out.push_back(line.substr(0, line.find('\0')));
    pos = end;
  }
  return out;
}

bool starts_with_key(const std::string& line, const std::string& key, std::string* value) {
  // compare clips its range to the line, so a line shorter than "key=" simply differs. Case
  // counts, and a space before "=" makes the line no match.
  if (line.compare(0, key.size() + 1, key + "=") != 0) return false;
  *value = line.substr(key.size() + 1);
  return true;
}

/// What ini_read_int should give: the first line "key=" followed by an optionally signed
/// decimal number after white space, saturated to int.
bool model_int(const std::string& text, const std::string& key, int* value) {
  for (const std::string& line : lines(text)) {
    std::string v;
    if (!starts_with_key(line, key, &v)) continue;
    size_t i = 0;
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    // A matching key without digits does not end the search: "A=x\nA=5" gives 5.
    if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) continue;
    long long mag = 0;
    // Once mag is past 2^40 further digits are consumed but no longer added, so it stays below
    // about 1.1e13. That fits a long long and still lies far outside int, so the clamp below gives
    // INT_MAX or INT_MIN.
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i)
      mag = mag > (1ll << 40) ? mag : mag * 10 + (v[i] - '0');
    const long long s = negative ? -mag : mag;
    *value = s > INT_MAX ? INT_MAX : s < INT_MIN ? INT_MIN : static_cast<int>(s);
    return true;
  }
  return false;
}

/// What ini_read_string should give: the first non-empty value without "\n" and then "\r".
bool model_string(const std::string& text, const std::string& key, int size, std::string* value) {
  for (const std::string& line : lines(text)) {
    std::string v;
    if (!starts_with_key(line, key, &v)) continue;
    // The order matters: "x\r\n" becomes "x" only if "\n" goes first. At most one of each is
    // removed, so "x\r\r\n" keeps one "\r".
    if (!v.empty() && v.back() == '\n') v.pop_back();
    if (!v.empty() && v.back() == '\r') v.pop_back();
    if (v.empty()) continue;
    // Tested only after a non-empty value turns up. A size of 1 still counts as found, with an
    // empty value, because the one byte goes to the NUL.
    if (size < 1) return false;
    *value = v.substr(0, static_cast<size_t>(size - 1));
    return true;
  }
  return false;
}

// strnlen stops at capacity, so n < capacity proves there is a NUL inside the array; strchr runs
// only after that test and so cannot read past the end.
bool bounded_string(const char* s, size_t capacity, size_t max_len) {
  const size_t n = strnlen(s, capacity);
  return n <= max_len && n < capacity && std::strchr(s, '\n') == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_temp_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::write_file("zarn.ini", text);

  RunState rs;
  rs.settings.verbosity = 2;
  fuzz::check(read_config(rs) == 0, "read_config returns 0");
  fuzz::check(rs.settings.gpu_sieve_primes >= 0 && rs.settings.gpu_sieve_primes <= 1075000, "GPUSievePrimes range");
  fuzz::check(rs.settings.gpu_sieve_size % (1024 * 1024) == 0 && rs.settings.gpu_sieve_size >= 4 * 1024 * 1024 &&
                  rs.settings.gpu_sieve_size <= 128 * 1024 * 1024,
              "GPUSieveSize range");
  // Being a multiple of 8 KiB is not enough: 24 KiB would pass that test but does not divide a 4
  // MiB sieve, so the last condition rejects it.
  fuzz::check(rs.settings.gpu_sieve_process_size % (8 * 1024) == 0 && rs.settings.gpu_sieve_process_size >= 8 * 1024 &&
                  rs.settings.gpu_sieve_process_size <= 64 * 1024 &&
                  rs.settings.gpu_sieve_size % rs.settings.gpu_sieve_process_size == 0,
              "GPUSieveProcessSize range");
  fuzz::check(rs.settings.checkpoints == 0 || rs.settings.checkpoints == 1, "Checkpoints range");
  fuzz::check(rs.settings.checkpoint_delay >= 0 && rs.settings.checkpoint_delay <= 900, "CheckpointDelay range");
  fuzz::check(rs.settings.stop_after_factor >= 0 && rs.settings.stop_after_factor <= 2, "StopAfterFactor range");
  fuzz::check(rs.settings.print_mode == 0 || rs.settings.print_mode == 1, "PrintMode range");
  fuzz::check(rs.settings.time_stamp_in_results == 0 || rs.settings.time_stamp_in_results == 1, "TimeStampInResults");
  // Unlike the strings below, the work file name must also be non-empty, whatever the input holds.
  fuzz::check(bounded_string(rs.settings.workfile, sizeof rs.settings.workfile, 49) && rs.settings.workfile[0] != '\0',
              "WorkFile length");
  fuzz::check(bounded_string(rs.settings.v5_user_id, sizeof rs.settings.v5_user_id, 49), "V5UserID length");
  fuzz::check(bounded_string(rs.settings.computer_id, sizeof rs.settings.computer_id, 49), "ComputerID length");
  fuzz::check(bounded_string(rs.settings.progress_header, sizeof rs.settings.progress_header, 249), "header length");
  fuzz::check(bounded_string(rs.settings.progress_format, sizeof rs.settings.progress_format, 249), "format length");

  static const char* const keys[] = {"A", "StopAfterFactor", "ProgressFormat"};
  for (const char* key : keys) {
    // got starts at a marker value, so the check below also sees a write to it when the key is not
    // found.
    int got = 12345, want = 0;
    FILE* in = std::fopen("zarn.ini", "r");
    fuzz::check(in != nullptr, "zarn.ini opens");
    const bool found = ini_read_int(key, in, &got) == 0;
    const bool model = model_int(text, key, &want);
    fuzz::check(found == model, "ini_read_int finds the key exactly when the model does");
    fuzz::check(found ? got == want : got == 12345, "ini_read_int value");

    // Size 1 leaves room for the NUL alone and size 2 for one character; 250 is still below the
    // 256 bytes of dest, so a write past the given size shows up.
    for (int dest_size : {1, 2, 50, 250}) {
      char dest[256];
      // The fill marks untouched bytes, and the NUL in the last one keeps dest a terminated string
      // for the comparison with value.
      std::memset(dest, '#', sizeof dest);
      dest[sizeof dest - 1] = '\0';
      std::string value;
      const bool sfound = ini_read_string("zarn.ini", dest, key, dest_size) == 0;
      fuzz::check(sfound == model_string(text, key, dest_size, &value),
                  "ini_read_string finds the key exactly when the model does");
      if (sfound) {
        fuzz::check(value == dest, "ini_read_string value");
        // Starts behind the value's NUL and stops before the NUL set above: for "ab", bytes 3 to
        // 254 must still be '#'.
        for (size_t i = value.size() + 1; i < sizeof dest - 1; ++i)
          fuzz::check(dest[i] == '#', "ini_read_string writes only its value and the NUL");
      } else {
        fuzz::check(dest[0] == '#', "ini_read_string leaves dest alone when not found");
      }
    }
  }
  return 0;
}
