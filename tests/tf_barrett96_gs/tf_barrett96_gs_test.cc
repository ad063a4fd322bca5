// The trial-factoring kernels against oracle values (tools/make_tf_oracle.py): every row through
// the portable 32-bit form test (what the GPU runs) and through a whole kernel launch (on this
// backend the 64-bit host frame), the rows at the first and last k of every admitted stage per
// kernel; the Barrett cut of every admitted stage against the arithmetic's precondition;
// launches with many survivors against GMP; kernel choice; the portable frame's list order,
// strides, factor indices and sample.
#include "tf_barrett96_gs/tf_barrett96_gs.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/work_file.h"
#include "device/device.h"
#include "device/host_vector.h"
#include "device/launch.h"
#include "run/k_range.h"
#include "tf_barrett96_gs/tf_frame.h"
#include "tf_barrett96_gs/oracle_rows.h"
#include "opencl_skip.h"

void PrintTo(const TfKernel& k, std::ostream* os) { *os << k.name; }

namespace {

const TfKernel& kernel_named(const char* name) {
  for (const TfKernel& k : factoring::KERNELS)
    if (std::strcmp(k.name, name) == 0) return k;
  ADD_FAILURE() << "no kernel " << name;
  return factoring::KERNELS[0];
}

std::vector<uint32_t> words_of(const int192& x) { return {x.d0, x.d1, x.d2, x.d3, x.d4, x.d5}; }
std::vector<uint32_t> words_of(const uint32_t* w) { return std::vector<uint32_t>(w, w + 6); }
/// Six result-buffer words, most significant first, as least significant first.
std::vector<uint32_t> res_words(const uint32_t* res, unsigned at) {
  return {res[at + 5], res[at + 4], res[at + 3], res[at + 2], res[at + 1], res[at]};
}

constexpr uint32_t BITS_PER_BLOCK = 8192;

/// Rows at the first and the last k of an admitted stage; tested per kernel, not one by one.
bool is_stage_end(const OracleRow& r) { return std::strncmp(r.label, "stage_", 6) == 0; }

std::vector<OracleRow> rows_where(bool stage_ends, const char* kernel = nullptr) {
  std::vector<OracleRow> rows;
  for (const OracleRow& r : kOracleRows)
    if (is_stage_end(r) == stage_ends && (!kernel || std::strcmp(r.kernel, kernel) == 0))
      rows.push_back(r);
  return rows;
}

void expect_form_test(const OracleRow& c) {
  int192 q, v;
  bool factor = !c.factor;
  tf_power_candidate(kernel_named(c.kernel), c.exponent, c.bit_min, c.k, &q, &v, &factor);
  EXPECT_EQ(words_of(q), words_of(c.q)) << c.label;
  EXPECT_EQ(words_of(v), words_of(c.v)) << c.label;
  EXPECT_EQ(factor, c.factor) << c.label;
}

void expect_kernel_launch(const OracleRow& c) {
  // The candidate sits at sieve position pos of block 0.
  const uint64_t pos = c.k / factoring::CLASS_STEP < 5000 ? c.k / factoring::CLASS_STEP : 5000;
  const uint64_t k_base = c.k - pos * factoring::CLASS_STEP;
  std::vector<uint32_t> bits(BITS_PER_BLOCK / 32, 0), res(factoring::RES_WORDS, 0xa5a5a5a5u);
  bits[pos / 32] = 1u << (pos % 32);
  res[0] = 0;
  tf_launch(kernel_named(c.kernel), 1, 0, c.exponent, c.bit_min, k_base, bits.data(),
            BITS_PER_BLOCK, res.data());
  ASSERT_EQ(device::synchronize(), device::SUCCESS) << c.label;
  EXPECT_EQ(res[0], c.factor ? 1u : 0u) << c.label;
  if (c.factor) {
    EXPECT_EQ(res_words(res.data(), factoring::RES_FACTORS), words_of(c.q)) << c.label;
  }
  EXPECT_EQ(res_words(res.data(), factoring::RES_SAMPLE_Q), words_of(c.q)) << c.label;
  EXPECT_EQ(res_words(res.data(), factoring::RES_SAMPLE_V), words_of(c.v)) << c.label;
}

class OracleTest : public ::testing::TestWithParam<OracleRow> {};

TEST_P(OracleTest, FormTestMatchesOracle) { expect_form_test(GetParam()); }

TEST_P(OracleTest, KernelLaunchRecordsFactorAndSample) { expect_kernel_launch(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Oracle, OracleTest, ::testing::ValuesIn(rows_where(false)),
                         [](const auto& info) { return std::string(info.param.label); });

// The first and the last k of every admitted stage (double Mersenne: every bit level; Fermat:
// every stage at the smallest and the largest n of the kernel's range that admit it), kernel by
// kernel.
class StageEndTest : public ::testing::TestWithParam<TfKernel> {};

TEST_P(StageEndTest, FormTestMatchesOracle) {
  const std::vector<OracleRow> rows = rows_where(true, GetParam().name);
  EXPECT_GE(rows.size(), 2u);
  for (const OracleRow& c : rows) expect_form_test(c);
}

TEST_P(StageEndTest, KernelLaunchRecordsFactorAndSample) {
  for (const OracleRow& c : rows_where(true, GetParam().name)) expect_kernel_launch(c);
}

INSTANTIATE_TEST_SUITE_P(Oracle, StageEndTest, ::testing::ValuesIn(factoring::KERNELS),
                         [](const auto& info) { return std::string(info.param.name); });

// The Barrett arithmetic is exact when 2^T < q < 2^(32W) and q^2 < 2^(T + 32(W+1)). q grows
// with k, so the stage's first and last k decide it for all of its candidates; every stage the
// work file admits and a kernel serves must meet it with the cut the launch gets.
TEST(KernelTable, CutOfEveryAdmittedStageKeepsTheArithmeticExact) {
  mpz_t q_first, q_last, bound;
  mpz_inits(q_first, q_last, bound, nullptr);
  auto set_q = [](mpz_t q, int is_fermat, uint32_t e, uint64_t k) {
    mpz_import(q, 1, -1, 8, 0, 0, &k);
    if (is_fermat) {
      mpz_mul_2exp(q, q, e);
    } else {
      mpz_mul_2exp(q, q, 1);
      mpz_t m;
      mpz_init(m);
      mpz_ui_pow_ui(m, 2, e);
      mpz_sub_ui(m, m, 1);
      mpz_mul(q, q, m);
      mpz_clear(m);
    }
    mpz_add_ui(q, q, 1);
  };
  int stages = 0;
  for (int is_fermat = 0; is_fermat <= 1; ++is_fermat)
    for (uint32_t e = is_fermat ? 28 : 31; e <= (is_fermat ? 159u : 127u); ++e)
      for (int bit_min = 0; bit_min < 192; ++bit_min) {
        const TfKernel* k = tf_choose_kernel(static_cast<Form>(is_fermat), e, bit_min + 1, nullptr);
        if (!k || !valid_assignment(static_cast<Form>(is_fermat), e, bit_min, bit_min + 1, 0))
          continue;
        ++stages;
        const int t = int(factoring::cut_for_stage(*k, bit_min));
        set_q(q_first, is_fermat, e, calculate_k_min(static_cast<Form>(is_fermat), e, bit_min));
        set_q(q_last, is_fermat, e, calculate_k_max(static_cast<Form>(is_fermat), e, bit_min + 1));
        const std::string stage = std::string(k->name) + " e=" + std::to_string(e) +
                                  " bit_min=" + std::to_string(bit_min) + " T=" + std::to_string(t);
        mpz_ui_pow_ui(bound, 2, t);
        EXPECT_GT(mpz_cmp(q_first, bound), 0) << stage;
        EXPECT_LE(mpz_sizeinbase(q_last, 2), size_t(32 * k->words)) << stage;
        mpz_mul(bound, q_last, q_last);
        EXPECT_LE(mpz_sizeinbase(bound, 2), size_t(t + 32 * (k->words + 1))) << stage;
      }
  mpz_clears(q_first, q_last, bound, nullptr);
  EXPECT_EQ(stages, 217 + 5538);  // double Mersenne, Fermat
}

TEST(OracleTest, EveryKernelHasRows) {
  for (const TfKernel& k : factoring::KERNELS) {
    int n = 0;
    for (const OracleRow& r : kOracleRows) n += std::strcmp(r.kernel, k.name) == 0;
    EXPECT_GE(n, 3) << k.name;
  }
}

struct ChoiceCase {
  const char* label;
  int is_fermat;
  uint32_t exponent;
  int step_bit_max;
  const char* want;  // kernel name or message
};

const ChoiceCase kChoiceCases[] = {
    {"M31_lowest", 0, 31, 52, "dravik_barrett89_M31gs"},
    {"M31_89", 0, 31, 89, "dravik_barrett89_M31gs"},
    {"M31_90", 0, 31, 90, "dravik_barrett96_M31gs"},
    {"M31_97", 0, 31, 97, "No kernel for that bit level\n"},
    {"M61_125", 0, 61, 125, "dravik_barrett128_M61gs"},
    {"M61_126", 0, 61, 126, "No kernel for that bit level\n"},
    {"M89_153", 0, 89, 153, "dravik_barrett160_M89gs"},
    {"M89_154", 0, 89, 154, "No kernel for that bit level\n"},
    {"M107_172", 0, 107, 172, "dravik_barrett172_M107gs"},
    {"M127_171", 0, 127, 171, "dravik_barrett183_M127gs"},
    {"M127_184", 0, 127, 184, "dravik_barrett185_M127gs"},
    {"M127_188", 0, 127, 188, "dravik_barrett188_M127gs"},
    {"M127_189", 0, 127, 189, "No kernel for that bit level\n"},
    {"M60", 0, 60, 100, "No such kernel!\n"},
    {"F31_96", 1, 31, 96, "dravik_barrett96_F0_31gs"},
    {"F32_89", 1, 32, 89, "dravik_barrett89_F32_63gs"},
    {"F63_128", 1, 63, 128, "dravik_barrett128_F32_63gs"},
    {"F64_97", 1, 64, 97, "dravik_barrett108_F64_95gs"},
    {"F95_160", 1, 95, 160, "dravik_barrett160_F64_95gs"},
    {"F127_183", 1, 127, 183, "dravik_barrett183_F96_127gs"},
    {"F127_184", 1, 127, 184, "No kernel for that bit level\n"},
    {"F159_186", 1, 159, 186, "dravik_barrett188_F128_159gs"},
    {"F160", 1, 160, 170, "No kernel for that Fermat number\n"},
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, PicksTheTableRow) {
  const ChoiceCase& c = GetParam();
  const char* message = nullptr;
  const TfKernel* k =
      tf_choose_kernel(static_cast<Form>(c.is_fermat), c.exponent, c.step_bit_max, &message);
  EXPECT_EQ(k ? tf_kernel_name(*k) : message, std::string(c.want));
}

INSTANTIATE_TEST_SUITE_P(Table, ChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(KernelTable, BitMinRelAndSharedBytes) {
  const TfKernel* k = tf_choose_kernel(Form::MM, 31, 81, nullptr);
  EXPECT_EQ(tf_bit_min_rel(*k, 80), 17);
  EXPECT_EQ(tf_bit_min_rel(*tf_choose_kernel(Form::MM, 127, 171, nullptr), 170), 11);
  EXPECT_EQ(tf_bit_min_rel(*tf_choose_kernel(Form::MM, 31, 96, nullptr), 95), 0);
  EXPECT_EQ(tf_shared_bytes(53, 8192), 8192u * 4);       // 100%
  EXPECT_EQ(tf_shared_bytes(82486, 65536), 65536u * 2);  // 22% is below a list entry per bit
  EXPECT_EQ(tf_shared_bytes(300, 8192), 8192u * 2);      // 50%
}

// Whole launches with many survivors against GMP: every factor counted and stored, and the
// sample is the entry thread 0 of block 0 tests last, with its exact v. Block 0 holds 300
// survivors (the sample is list entry 256) and starts at k0, block 1 holds 20.
struct LaunchCase {
  const char* label;
  int is_fermat;
  uint32_t exponent;
  int step_bit_max;
  uint64_t k0;        // a factor's k for the rows that have one
  bool known_factor;  // k0 gives a factor
};
const LaunchCase kLaunchCases[] = {
    {"MM31_with_factor", 0, 31, 68, 56474845800ull, true},
    {"MM127_three_words", 0, 127, 183, (1ull << 50) + 1, false},
    {"F7_with_641", 1, 7, 20, 5, true},
    {"F64_low_word_one", 1, 64, 120, (1ull << 50) + 3, false},
    {"F130_low_words_one_zero", 1, 130, 183, (1ull << 45) + 7, false},
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.label; }

class LaunchTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTest, ManySurvivorsMatchGmp) {
  const LaunchCase& c = GetParam();
  const TfKernel* k =
      tf_choose_kernel(static_cast<Form>(c.is_fermat), c.exponent, c.step_bit_max, nullptr);
  ASSERT_NE(k, nullptr);
#if ZARN_GPU_KERNELS
  {
    // The portable arithmetic of the GPU path needs 2^bit_min < q; the host frame's 64-bit
    // path takes any q, and most rows here test candidates far below their stage.
    mpz_t q0;
    mpz_init(q0);
    mpz_set_ui(q0, c.k0);
    mpz_mul_2exp(q0, q0, c.is_fermat ? c.exponent : c.exponent + 1);
    const size_t bits0 = mpz_sizeinbase(q0, 2);
    mpz_clear(q0);
    if (bits0 < size_t(c.step_bit_max)) GTEST_SKIP() << "candidates below the stage's bit level";
  }
#endif
  std::vector<uint32_t> bits(2 * BITS_PER_BLOCK / 32, 0), res(factoring::RES_WORDS, 0);
  std::vector<uint32_t> block0;  // sieve positions of block 0, in list order (descending)
  for (uint32_t i = 0; i < 300; ++i) block0.push_back(i == 0 ? 0 : 8191 - 27 * i);
  std::sort(block0.rbegin(), block0.rend());
  std::vector<uint32_t> all = block0;
  for (uint32_t i = 0; i < 20; ++i) all.push_back(BITS_PER_BLOCK + 13 + 401 * i);
  for (uint32_t pos : all) bits[pos / 32] |= 1u << (pos % 32);

  mpz_t q, v, e, two;
  mpz_inits(q, v, e, two, nullptr);
  mpz_set_ui(two, 2);
  mpz_setbit(e, c.is_fermat ? c.exponent - 2 : c.exponent);
  auto oracle = [&](uint32_t pos) {  // q and v of the candidate at sieve position pos
    mpz_t kk;
    mpz_init(kk);
    mpz_import(kk, 1, -1, 8, 0, 0, &c.k0);
    mpz_add_ui(kk, kk, uint64_t(pos) * factoring::CLASS_STEP);
    mpz_mul_2exp(q, kk, c.is_fermat ? c.exponent : c.exponent + 1);
    if (!c.is_fermat) mpz_submul_ui(q, kk, 2);  // 2k(2^p - 1) = k*2^(p+1) - 2k
    mpz_add_ui(q, q, 1);
    mpz_clear(kk);
    mpz_powm(v, two, e, q);
  };
  auto words = [](const mpz_t x) {
    std::vector<uint32_t> w(6, 0);
    mpz_export(w.data(), nullptr, -1, 4, 0, 0, x);
    return w;
  };
  std::vector<std::vector<uint32_t>> factors;
  for (uint32_t pos : all) {
    oracle(pos);
    const bool factor = c.is_fermat ? (mpz_cmp_ui(v, 1) == 0 || (mpz_add_ui(v, v, 1), mpz_cmp(v, q) == 0))
                                    : mpz_cmp_ui(v, 2) == 0;
    if (factor) factors.push_back(words(q));
  }
  oracle(block0[256]);
  const std::vector<uint32_t> sample_q = words(q), sample_v = words(v);
  mpz_clears(q, v, e, two, nullptr);

  if (c.known_factor) {
    EXPECT_GE(factors.size(), 1u);
  }
  const size_t found = factors.size();
  std::sort(factors.begin(), factors.end());
  factors.resize(std::min<size_t>(factors.size(), 10));
  // On the host backend, every vector path of the frame this processor has.
  for (int path = int(device::host_vector_best()); path >= 0; --path) {
    device::host_vector_use(device::HostVector(path));
    std::fill(res.begin(), res.end(), 0u);
    tf_launch(*k, 2, 0, c.exponent, c.step_bit_max - 1, c.k0,
              bits.data(), BITS_PER_BLOCK, res.data());
    ASSERT_EQ(device::synchronize(), device::SUCCESS);
    const char* name = device::host_vector_name(device::HostVector(path));
    EXPECT_EQ(res[0], found) << name;
    std::vector<std::vector<uint32_t>> stored;
    for (unsigned i = 0; i < res[0] && i < 10; ++i) stored.push_back(res_words(res.data(), 1 + 6 * i));
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, factors) << name;
    EXPECT_EQ(res_words(res.data(), factoring::RES_SAMPLE_Q), sample_q) << name;
    EXPECT_EQ(res_words(res.data(), factoring::RES_SAMPLE_V), sample_v) << name;
  }
  device::host_vector_use(device::host_vector_best());
}

INSTANTIATE_TEST_SUITE_P(Launch, LaunchTest, ::testing::ValuesIn(kLaunchCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A form that records the k it is given, in the order the block's threads test them (a host
// block runs its threads one after another), and calls every candidate a factor.
std::vector<uint64_t> g_tested;
struct RecordingForm {
  static constexpr bool takes(uint32_t) { return true; }
  static bool test(uint64_t k, uint32_t, int192& q) {
    g_tested.push_back(k);
    q = int192{uint32_t(k), uint32_t(k >> 32), 0, 0, 0, 7};
    return true;
  }
  static void sample(uint64_t k, uint32_t, uint32_t, int192& q, int192& v) {
    q = int192{uint32_t(k), uint32_t(k >> 32), 0, 0, 0, 7};
    v = int192{uint32_t(g_tested.size()), 0, 0, 0, 0, 0};
  }
  static void run(uint64_t, uint32_t, uint32_t, int192&, int192&, bool&) { ADD_FAILURE(); }
};

// The frame's launches hold a list entry per bit of their block in dynamic shared memory, 128 KB
// for the largest block: they run on a device that allows it once the kernel opts in (compute
// capability 9.0, stated through the host backend's seam before its first call), as the
// program's launches do.
const int kDevice = setenv("ZARN_DEVICE_SEAM", "cc=9.0", 0);

struct FrameRun {
  using Kernel = factoring::TfFrame<RecordingForm>;
  std::vector<uint32_t> bits;
  std::vector<uint32_t> res = std::vector<uint32_t>(factoring::RES_WORDS, 0);
  explicit FrameRun(unsigned blocks, uint32_t bpb = BITS_PER_BLOCK) : bits(blocks * bpb / 32, 0) {}
  void set(uint32_t i) { bits[i / 32] |= 1u << (i % 32); }
  void run(uint64_t k_base, unsigned blocks, uint32_t bpb = BITS_PER_BLOCK) {
    g_tested.clear();
    ASSERT_EQ(kDevice, 0);
    ASSERT_EQ((device::set_max_dynamic_shared<Kernel, uint32_t, uint64_t, const uint32_t*, uint32_t,
                                              uint32_t*, uint32_t>(2 * bpb)),
              device::SUCCESS);
    device::launch<Kernel>(device::Grid{blocks, 256, 2 * bpb}, 0u, k_base,
                           static_cast<const uint32_t*>(bits.data()), bpb, res.data(), 0u);
    ASSERT_EQ(device::get_last_error(), device::SUCCESS);
    ASSERT_EQ(device::synchronize(), device::SUCCESS);
  }
};

TEST(Frame, ListStartsWithTheLastThreadsTopBit) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // its form records on the host
  FrameRun f(1);
  f.set(8191);  // thread 255's word: bits 31 and 0
  f.set(8160);
  f.set(37);    // thread 1, bit 5
  f.set(0);     // thread 0, bit 0
  f.run(1000, 1);
  EXPECT_EQ(g_tested, (std::vector<uint64_t>{1000 + 8191 * 4620ull, 1000 + 8160 * 4620ull,
                                             1000 + 37 * 4620ull, 1000}));
  EXPECT_EQ(f.res[0], 4u);
}

TEST(Frame, SeveralWordsPerThreadInWordOrder) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // its form records on the host
  FrameRun f(1, 16384);  // two words per thread
  f.set(0);
  f.set(63);
  f.set(33);
  f.run(0, 1, 16384);
  EXPECT_EQ(g_tested, (std::vector<uint64_t>{0, 63 * 4620ull, 33 * 4620ull}));
}

TEST(Frame, ThreadsTakeEvery256thEntry) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // its form records on the host
  for (const uint32_t survivors : {256u, 257u}) {
    FrameRun f(1);
    for (uint32_t i = 0; i < survivors; ++i) f.set(8191 - 3 * i);
    f.run(0, 1);
    ASSERT_EQ(g_tested.size(), survivors);
    // Thread 0 tests entries 0 and (with 257) 256: its last one is the sample.
    const uint64_t want = (8191 - 3 * (survivors - 1) * (survivors == 257)) * 4620ull;
    EXPECT_EQ(g_tested[0], 8191 * 4620ull);
    EXPECT_EQ(f.res[factoring::RES_SAMPLE_Q + 5] | uint64_t(f.res[factoring::RES_SAMPLE_Q + 4]) << 32, want)
        << survivors;
    EXPECT_EQ(f.res[0], 10000u > survivors ? survivors : 0u);
  }
}

TEST(Frame, EmptyBlockZeroWritesZeroSample) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // its form records on the host
  FrameRun f(2);
  f.set(8192 + 5);  // only block 1 has a survivor
  std::fill(f.res.begin() + 84, f.res.end(), 0xffffffffu);
  f.run(7, 2);
  ASSERT_EQ(g_tested, (std::vector<uint64_t>{7 + (8192 + 5) * 4620ull}));
  for (unsigned i = 84; i < 90; ++i) EXPECT_EQ(f.res[i], 0u) << i;
  for (unsigned i = 94; i < 100; ++i) EXPECT_EQ(f.res[i], 0u) << i;
}

TEST(Frame, KCrossesTwoToThe32) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // its form records on the host
  FrameRun f(1);
  f.set(100);
  const uint64_t k_base = (1ull << 32) - 50 * 4620;
  f.run(k_base, 1);
  EXPECT_EQ(g_tested, (std::vector<uint64_t>{k_base + 100 * 4620ull}));
  EXPECT_EQ(f.res[1 + 4], 1u);  // q.d1 of entry 0: the carry into the high word
}

TEST(Frame, FullBlockOf65536SurvivorsIsCounted) {
  ZARN_SKIP_IN_OPENCL_BUILD(ZARN_HOST_KERNEL_REASON);  // its form records on the host
  FrameRun f(1, 65536);
  std::fill(f.bits.begin(), f.bits.end(), 0xffffffffu);
  f.run(0, 1, 65536);
  EXPECT_EQ(g_tested.size(), 65536u);
  EXPECT_EQ(f.res[0], 65536u % 10001u);
}

struct IndexCase {
  const char* label;
  uint32_t preset, count_after;
  int stored_at;  // entry index that receives q, -1 for none
};
const IndexCase kIndexCases[] = {
    {"nine_is_stored", 9, 10, 9},
    {"ten_is_only_counted", 10, 11, -1},
    {"wraps_at_10000", 10000, 0, -1},
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.label; }

class FactorIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(FactorIndexTest, KnownFactorOfMM31) {
  const IndexCase& c = GetParam();
  const uint64_t k = 56474845800ull;  // q = 242557615644693265201 divides MM31
  std::vector<uint32_t> bits(BITS_PER_BLOCK / 32, 0), res(factoring::RES_WORDS, 0);
  bits[0] = 1;
  res[0] = c.preset;
  tf_launch(*tf_choose_kernel(Form::MM, 31, 68, nullptr), 1, 0, 0, 67, k, bits.data(),
            BITS_PER_BLOCK, res.data());
  ASSERT_EQ(device::synchronize(), device::SUCCESS);
  EXPECT_EQ(res[0], c.count_after);
  for (int e = 0; e < 10; ++e) {
    const std::vector<uint32_t> got = res_words(res.data(), 1 + 6 * e);
    if (e == c.stored_at)
      EXPECT_EQ(got, (std::vector<uint32_t>{0xb3ac7b31u, 0x2629c24du, 0xdu, 0, 0, 0}));
    else
      EXPECT_EQ(got, std::vector<uint32_t>(6, 0)) << e;
  }
}

INSTANTIATE_TEST_SUITE_P(Index, FactorIndexTest, ::testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
