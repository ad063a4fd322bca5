// The emulated block (see emulation.h): fibers, one set per worker thread, reused from block
// to block. On x86-64 a switch saves the callee-saved registers and swaps stacks (a few
// nanoseconds); elsewhere it is swapcontext, which also saves the signal mask (a system call).
#include "device/emulation.h"

#if ZARN_EMULATION

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define ZARN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_TSAN 1
#endif
#endif
#ifndef ZARN_TSAN
#define ZARN_TSAN 0
#endif

#if ZARN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__x86_64__)
#define ZARN_EMU_SWITCH 1
// zarn_emu_switch(&save_sp, next_sp): pushes the callee-saved registers, stores the stack
// pointer in save_sp, continues on next_sp (which was stored the same way, or laid out by
// start_stack below). The floating-point control words are the same in every fiber.
extern "C" void zarn_emu_switch(void** save_sp, void* next_sp);
asm(R"(
  .text
  .globl zarn_emu_switch
  .type zarn_emu_switch, @function
zarn_emu_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size zarn_emu_switch, .-zarn_emu_switch
)");
#else
#define ZARN_EMU_SWITCH 0
#endif

namespace device {

/// The emulated threads of one worker and the block they run.
class EmuRunner {
 public:
  ~EmuRunner() {
    for (Fiber& f : fibers_) {
#if ZARN_TSAN
      __tsan_destroy_fiber(f.tsan);
#endif
      munmap(f.stack, STACK_BYTES + page());
    }
  }

  void run(HostBlock& hb, emu::ThreadFn fn, const void* ctx) {
    const unsigned n = hb.block_dim();
    while (fibers_.size() < n) add_fiber();
    fn_ = fn;
    ctx_ = ctx;
    // Shared memory is not cleared between blocks on a GPU: a pattern makes a read of a word
    // no thread wrote this block show.
    std::memset(hb.static_shared(), 0xa5, hb.static_shared_bytes());
    std::memset(hb.dynamic_shared(), 0xa5, hb.dynamic_shared_bytes());
    for (unsigned t = 0; t < n; ++t) {
      Fiber& f = fibers_[t];
      EmuBlock& b = f.blk;
      b.thread_idx_ = t;
      b.block_idx_ = hb.block_idx();
      b.grid_dim_ = hb.grid_dim();
      b.block_dim_ = n;
      b.static_shared_ = hb.static_shared();
      b.static_bytes_ = hb.static_shared_bytes();
      b.dynamic_shared_ = hb.dynamic_shared();
      b.dynamic_bytes_ = hb.dynamic_shared_bytes();
      set_state(f, RUNNING);
      f.barriers = 0;
    }
#if ZARN_TSAN
    __tsan_release(&start_);  // what the worker wrote before the block (the pattern above)
#endif
    for (;;) {
      unsigned ended = 0;
      for (unsigned t = 0; t < n; ++t) {
        Fiber& f = fibers_[t];
        if (state(f) == ENDED) {
          ++ended;
          continue;
        }
        set_current(&f);
        switch_to(main_, f);
        set_current(nullptr);
        if (state(f) == ENDED) ++ended;
      }
      if (ended == n) break;
      if (ended != 0) {
        std::fprintf(stderr,
                     "CUDA emulation: block %u: %u of %u threads ended while the others wait at "
                     "barrier %u\n",
                     hb.block_idx(), ended, n, max_barriers(n) + 1);
        std::abort();
      }
      // every thread waits at the same barrier: release them all
    }
#if ZARN_TSAN
    __tsan_acquire(&end_);
#endif
  }

  void barrier() {
    Fiber* const cur = current();
    if (!cur) {
      std::fprintf(stderr, "CUDA emulation: barrier outside a kernel\n");
      std::abort();
    }
    Fiber& f = *cur;
#if ZARN_TSAN
    __tsan_release(&bar_[f.barriers & 1]);
#endif
    set_state(f, WAITING);
    switch_to(f, main_);
#if ZARN_TSAN
    __tsan_acquire(&bar_[f.barriers & 1]);
#endif
    __atomic_store_n(&f.barriers, f.barriers + 1, __ATOMIC_RELAXED);
  }

  static EmuRunner& of_this_thread() {
    thread_local EmuRunner runner;
    return runner;
  }

 private:
  enum State { RUNNING, WAITING, ENDED };
  static constexpr size_t STACK_BYTES = 256 * 1024;

  struct Context {
#if ZARN_EMU_SWITCH
    void* sp = nullptr;
#else
    ucontext_t uc;
#endif
#if ZARN_TSAN
    void* tsan = nullptr;
#endif
  };
  struct Fiber : Context {
    void* stack = nullptr;
    EmuBlock blk;
    State state = ENDED;
    unsigned barriers = 0;
  };

  // The runner's own words that the worker and its fibers both touch (the fiber's state, the
  // running fiber) are atomics: ThreadSanitizer then orders nothing by them, and the block's
  // threads stay unordered except through the barriers.
  static State state(const Fiber& f) { return __atomic_load_n(&f.state, __ATOMIC_RELAXED); }
  static void set_state(Fiber& f, State s) { __atomic_store_n(&f.state, s, __ATOMIC_RELAXED); }
  Fiber* current() const { return __atomic_load_n(&current_, __ATOMIC_RELAXED); }
  void set_current(Fiber* f) { __atomic_store_n(&current_, f, __ATOMIC_RELAXED); }

  static size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  void switch_to(Context& from, Context& to) {
#if ZARN_TSAN
    // No ordering from the switch itself: only the barriers order the block's threads.
    __tsan_switch_to_fiber(to.tsan, __tsan_switch_to_fiber_no_sync);
#endif
#if ZARN_EMU_SWITCH
    zarn_emu_switch(&from.sp, to.sp);
#else
    swapcontext(&from.uc, &to.uc);
#endif
  }

  unsigned max_barriers(unsigned n) const {
    unsigned m = 0;
    for (unsigned t = 0; t < n; ++t) {
      const unsigned b = __atomic_load_n(&fibers_[t].barriers, __ATOMIC_RELAXED);
      m = b > m ? b : m;
    }
    return m;
  }

  /// The loop of one emulated thread: a kernel per block, forever.
  static void entry() {
    EmuRunner& r = of_this_thread();
    Fiber& f = *r.current();  // the first switch into the fiber
    for (;;) {
#if ZARN_TSAN
      __tsan_acquire(&r.start_);
#endif
      r.fn_(f.blk, r.ctx_);
      set_state(f, ENDED);
#if ZARN_TSAN
      __tsan_release(&r.end_);
#endif
      r.switch_to(f, r.main_);
    }
  }

  void add_fiber() {
    if (fibers_.empty()) {
      // the vector must not move once a fiber runs: room for the largest block
      fibers_.reserve(1024);
#if ZARN_TSAN
      main_.tsan = __tsan_get_current_fiber();
#endif
    }
    if (fibers_.size() == fibers_.capacity()) {
      std::fprintf(stderr, "CUDA emulation: more than %zu threads in a block\n", fibers_.capacity());
      std::abort();
    }
    fibers_.emplace_back();
    Fiber& f = fibers_.back();
    const size_t guard = page();
    void* mem = mmap(nullptr, STACK_BYTES + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
      std::perror("CUDA emulation: stack");
      std::abort();
    }
    mprotect(mem, guard, PROT_NONE);  // a stack overflow faults instead of writing elsewhere
    f.stack = mem;
#if ZARN_EMU_SWITCH
    // The first switch pops six zero registers and returns into entry, which then sees the
    // stack as after a call (a zero return address above it, 16-byte alignment).
    void** top = reinterpret_cast<void**>(static_cast<char*>(mem) + guard + STACK_BYTES);
    *--top = nullptr;
    *--top = reinterpret_cast<void*>(&EmuRunner::entry);
    for (int i = 0; i < 6; ++i) *--top = nullptr;
    f.sp = top;
#else
    getcontext(&f.uc);
    f.uc.uc_stack.ss_sp = static_cast<char*>(mem) + guard;
    f.uc.uc_stack.ss_size = STACK_BYTES;
    f.uc.uc_link = nullptr;
    makecontext(&f.uc, &EmuRunner::entry, 0);
#endif
#if ZARN_TSAN
    f.tsan = __tsan_create_fiber(0);
#endif
  }

  std::vector<Fiber> fibers_;
  Context main_;
  Fiber* current_ = nullptr;
  emu::ThreadFn fn_ = nullptr;
  const void* ctx_ = nullptr;
  // Addresses ThreadSanitizer orders the threads by: block start, the barriers (two, used in
  // turn, so that the barrier after next does not order a thread before one still leaving
  // this barrier), block end.
  char start_ = 0, end_ = 0, bar_[2] = {0, 0};
};

namespace emu {

void run_block(HostBlock& hb, ThreadFn fn, const void* ctx) {
  EmuRunner::of_this_thread().run(hb, fn, ctx);
}

void barrier() { EmuRunner::of_this_thread().barrier(); }

LaunchObserver launch_observer = nullptr;

namespace {
std::mutex g_alloc_mutex;
std::map<const void*, size_t>& allocations() {
  static std::map<const void*, size_t> live;
  return live;
}
}  // namespace

std::vector<std::pair<const void*, size_t>> live_allocations() {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  return {allocations().begin(), allocations().end()};
}

void note_allocation(const void* base, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  allocations()[base] = bytes;
}

void note_free(const void* base) {
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  allocations().erase(base);
}

void static_shared_overflow(size_t used, size_t named) {
  std::fprintf(stderr, "zarn: a kernel uses %zu bytes of static shared memory but names %zu\n", used,
               named);
  std::abort();
}

}  // namespace emu
}  // namespace device

#endif  // ZARN_EMULATION
