/*
 * Gives a fuzz process its own working folder and small file helpers whose plain names resolve
 * against it, so enter_temp_folder has to run before them. Setup and write errors go to fail,
 * which aborts.
 */
#include "fuzz_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fuzz {
namespace {

std::string& folder() {
  static std::string dir;
  return dir;
}

void remove_folder() {
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
}

}  // namespace

void enter_temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zarn-fuzz-XXXXXX";
  if (!mkdtemp(&templ[0]) || chdir(templ.c_str()) != 0) fail("cannot make a temporary folder");
  // This first use of folder() builds its static string before atexit registers the handler, so at
  // exit remove_folder runs while the string still exists.
  folder() = templ;
  std::atexit(remove_folder);
  if (!std::freopen("/dev/null", "w", stdout)) fail("cannot silence standard output");
}

void write_file(const char* name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (!f) fail("cannot write a fuzz input file");
  // With size 0 the write is skipped, and fopen has already left an empty file.
  if (size && std::fwrite(data, 1, size, f) != size) fail("short write of a fuzz input file");
  std::fclose(f);
}

void write_file(const char* name, const std::string& content) {
  write_file(name, reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

std::string read_file(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

bool exists(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0;
}

void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
