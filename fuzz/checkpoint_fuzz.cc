// The checkpoint reader on a fuzzed file. The first byte picks the run; the rest is the file.
// Without nocheck the reader accepts a file only when it is exactly what the writer makes for
// the class and factor count it returns; with nocheck it accepts whatever starts with the run's
// header and a class 0..4619 and a factor count 0..CHECKPOINT_MAX_FACTORS, and always what the
// strict reader accepts. The run driver's resume takes what the strict reader takes and keeps
// anything else, byte for byte, under another name. Whatever the writer makes is read back.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/k_bounds.h"
#include "fuzz_util.h"
#include "run/checkpoint.h"

namespace {

struct RunCase {
  int is_fermat;
  uint32_t exponent;
  int bit_min, step_bit_max;
  uint64_t k_min, k_max;
  const char* file;
};
const RunCase kRuns[] = {
    {0, 31, 56, 57, 0, 0, "M31.ckp"},
    {0, 31, 67, 68, 626065408u, 627065408u, "M31.ckp"},
    {1, 36, 70, 71, 0, 0, "F36.ckp"},
    {0, 127, 180, 181, 0, 0, "M127.ckp"},
    {0, 31, 67, 68, 56474000000u, 56475000000u, "M31.ckp"},
    {1, 36, 70, 71, 25709000000u, 25710000000u, "F36.ckp"},
};

/// The files of the folder with their bytes; all of them removed.
std::vector<std::pair<std::string, std::string>> take_files() {
  std::vector<std::pair<std::string, std::string>> files;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") files.emplace_back(name, fuzz::read_file(name.c_str()));
    }
    closedir(d);
  }
  for (const auto& f : files) std::remove(f.first.c_str());
  return files;
}

/// The key of the run's stage.
StageKey key_of(const RunCase& r) {
  return stage_key(static_cast<Form>(r.is_fermat), r.exponent, r.bit_min, r.step_bit_max, r.k_min,
                   r.k_max);
}

std::string written(const RunCase& r, int last_class, int factors) {
  checkpoint_write(key_of(r), last_class, factors);
  const std::string s = fuzz::read_file(r.file);
  const std::string tmp = std::string(r.file) + ".tmp";
  fuzz::check(!fuzz::exists(tmp.c_str()), "the writer leaves no temporary file");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_temp_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const RunCase& r = kRuns[data[0] % (sizeof kRuns / sizeof kRuns[0])];
  const StageKey key = key_of(r);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::write_file(r.file, text);

  int strict_class = 7, strict_factors = 7;
  const int strict = checkpoint_read(key, 0, &strict_class, &strict_factors);
  int loose_class = 7, loose_factors = 7;
  const int loose = checkpoint_read(key, 1, &loose_class, &loose_factors);
  fuzz::check(strict == 0 || strict == 1, "result 0 or 1");
  fuzz::check(loose == 0 || loose == 1, "result 0 or 1");
  if (!strict) fuzz::check(strict_class == -1 && strict_factors == 0, "rejected: -1 and 0");
  if (!loose) fuzz::check(loose_class == -1 && loose_factors == 0, "rejected: -1 and 0");
  if (strict)
    fuzz::check(loose && loose_class == strict_class && loose_factors == strict_factors,
                "nocheck accepts what the strict reader accepts, with the same values");
  if (loose) {
    fuzz::check(loose_class >= 0 && loose_class <= 4619 && loose_factors >= 0 &&
                    loose_factors <= CHECKPOINT_MAX_FACTORS,
                "nocheck ranges");
    const std::string own = written(r, loose_class, loose_factors);
    const size_t head = own.find(':') + 1;
    fuzz::check(text.compare(0, head, own, 0, head) == 0, "nocheck: the run's header");
    fuzz::check(strict == (text == own), "strict: exactly the writer's text");
  }

  // The resume: the run's own file stays where it is, anything else moves to one other name.
  take_files();
  fuzz::write_file(r.file, text);
  int resumed_class = 7, resumed_factors = 7;
  const int resumed = checkpoint_resume(key, 0, 1, &resumed_class, &resumed_factors);
  fuzz::check(resumed == strict && resumed_class == strict_class && resumed_factors == strict_factors,
              "resume takes what the strict reader takes");
  const auto files = take_files();
  fuzz::check(files.size() == 1 && files[0].second == text, "the file is kept, byte for byte");
  fuzz::check((files[0].first == r.file) == (strict == 1), "only the run's own file keeps its name");

  // Round trip of the writer with values from the input.
  int c = 0, n = 0;
  if (size >= 9) {
    std::memcpy(&c, data + 1, sizeof c);
    std::memcpy(&n, data + 5, sizeof n);
  }
  c = static_cast<int>(static_cast<unsigned>(c) % 4620u);
  n = static_cast<int>(static_cast<unsigned>(n) % (CHECKPOINT_MAX_FACTORS + 1u));
  written(r, c, n);
  int rc = -5, rn = -5;
  fuzz::check(checkpoint_read(key, 0, &rc, &rn) == 1 && rc == c && rn == n,
              "what the writer makes is read back");
  return 0;
}
