// A PTX interpreter for the instructions the program's kernels compile to, so that the code nvcc
// makes of them runs on a machine without a GPU.
//
// A Module is one .ptx file: its entries, each decoded once into a list of instructions. An
// instruction outside the subset below fails the load, naming it (a kernel that starts to use a
// new one makes the check fail until the interpreter learns it). Also at load: every carry read
// (addc, subc, madc) must follow a carry write of the same family (add/mad or sub) in the same
// inline asm block, so that no carry flag is assumed to live between the blocks.
//
// run_block runs one block of a launch: one thread at a time up to its next bar.sync, then the
// next thread, each with its own registers and carry flag; the block's shared memory is its own.
// It reports (ptx::Error):
//   - a shared-memory race: a byte that two threads touch between two barriers where one of them
//     writes it with a plain store (atomics among themselves, and reads beside another thread's
//     atom.shared.or, which only sets bits, excepted);
//   - an access outside the global ranges the caller declares (Memory::add) or outside the
//     block's shared memory (static symbols and the dynamic bytes of the launch);
//   - a barrier some threads of the block do not reach, an instruction budget spent, a division
//     by zero.
// Global memory is the process's own: a pointer parameter is a host address.
//
// The subset: add/sub/mul/mad (32 and 64 bits, .lo/.hi/.wide, the carry forms .cc, addc, subc,
// madc), neg, not, and, or, xor, shl, shr, shf.l/r.wrap, bfi.b64, popc, clz, max, rem, div,
// setp/selp and the predicate operations, mov, cvt (u32 <-> u64; f32 from u32 and back),
// cvta.to.global, rcp.rn.f32, fma.rn.f32, ld.param, ld/st.global, ld/st.shared (also
// st.shared.v4), atom.global.inc, atom.shared.or, bra, bar.sync, ret; special registers %tid.x,
// %ctaid.x, %ntid.x, %nctaid.x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ptx {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Entry;  // a decoded kernel (ptx_interp.cc)

/// A loaded .ptx file.
class Module {
 public:
  /// Parses and decodes the text; throws Error on an instruction outside the subset or a carry
  /// read without its write in the same asm block.
  explicit Module(const std::string& text);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  static std::unique_ptr<Module> load_file(const std::string& path);

  /// The mangled names of the entries.
  std::vector<std::string> entry_names() const;
  /// The entry named so, or nullptr.
  const Entry* find(const std::string& mangled) const;
  /// Opcodes (as written) and how often each occurs in the module.
  const std::map<std::string, unsigned>& opcode_counts() const { return opcodes_; }
  /// The storage of the module's .global variables (readable by every launch).
  const std::vector<std::vector<uint8_t>>& global_vars() const { return globals_; }

 private:
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  std::map<std::string, unsigned> opcodes_;
  std::vector<std::vector<uint8_t>> globals_;  // storage of .global variables
  friend struct Parser;
};

/// The global ranges a launch may touch.
class Memory {
 public:
  void add(const void* base, size_t bytes, bool writable = true);
  void clear() { ranges_.clear(); }
  /// Throws Error unless [addr, addr + bytes) lies in one range (a writable one for a write).
  void check(uint64_t addr, unsigned bytes, bool write, const char* what) const;

  /// The global writes of the launches run with this memory, when tracked.
  struct Write {
    uint64_t addr;
    unsigned bytes;
    bool atomic;
  };
  bool track_writes = false;
  mutable std::vector<Write> writes;

 private:
  struct Range {
    uint64_t lo, hi;
    bool writable;
  };
  std::vector<Range> ranges_;
};

struct Launch {
  unsigned blocks = 1, threads = 256;
  size_t dynamic_shared = 0;
  /// One byte string per kernel parameter, in the order of the entry's parameters.
  std::vector<std::vector<uint8_t>> params;
};

struct Stats {
  uint64_t instructions = 0;
};

/// Runs block block_idx of the launch (its threads one at a time between barriers). Global
/// accesses are checked against mem (the module's own .global variables are always readable).
/// At most budget instructions for the block.
void run_block(const Module& m, const Entry& e, const Launch& launch, unsigned block_idx,
               const Memory& mem, Stats& stats, uint64_t budget = 4000000000ull);

/// The entry's name, its parameter count and the bytes of each parameter.
std::string entry_name(const Entry& e);
std::vector<unsigned> param_sizes(const Entry& e);

}  // namespace ptx
