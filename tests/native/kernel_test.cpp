// Unit tests of the resampling kernel on its own (no interpreter), so that the
// sanitizers see it alone.  Prints "<n> passed, <m> failed"; exit status 1 on
// any failure.
#include "../../src/barmill/kernel.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace kernel;

static int passed = 0, failed = 0;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (cond) {                                                         \
      ++passed;                                                         \
    } else {                                                            \
      ++failed;                                                         \
      std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                   \
  } while (0)

template <class T>
static bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Records of `stride` bytes, the value at byte `offset` (odd offsets make
// every load unaligned).  `reverse` lays them out back to front and hands the
// kernel a negative stride.
struct Layout {
  size_t stride, offset;
  bool reverse;
};

template <class T>
struct Packed {
  std::vector<char> bytes;
  Rows rows;
  Packed(const std::vector<T>& v, Layout l) : bytes(v.size() * l.stride + 1, '\x5a') {
    for (size_t i = 0; i < v.size(); ++i) {
      size_t slot = l.reverse ? v.size() - 1 - i : i;
      std::memcpy(bytes.data() + slot * l.stride + l.offset, &v[i], sizeof(T));
    }
    ptrdiff_t s = static_cast<ptrdiff_t>(l.stride);
    const char* first = bytes.data() + (l.reverse ? (v.size() - 1) * l.stride : 0);
    rows = Rows{first, l.reverse ? -s : s};
  }
};

// Runs one column over the groups and returns the output values.
template <class T>
static std::vector<T> run_column(const std::vector<T>& v, Layout l, Op op, Type type,
                                 const Groups& g, bool* redo = nullptr) {
  Packed<T> in(v, l);
  std::vector<T> out(static_cast<size_t>(g.count));
  Column c{op, type, sizeof(T), l.offset, 0, false};
  resample(in.rows, g, Target{reinterpret_cast<char*>(out.data()), sizeof(T)}, &c, 1);
  if (redo) *redo = c.redo;
  return out;
}

static const Layout kLayouts[] = {{8, 0, false}, {13, 1, false}, {132, 67, false}, {13, 3, true}};

static const std::int64_t kGroupSizes[] = {1,   2,   7,   8,   9,   10,  16,  17,  127, 128,
                                           129, 130, 131, 255, 256, 257, 258, 300, 1000};

// Quarters of small integers: every partial sum is exact in float32 and
// float64 alike, so any order of additions gives the sum, and a wrong value
// can only come from reading the wrong records.
template <class T, Type type>
static void test_float_sums_of_exact_values() {
  for (std::int64_t size : kGroupSizes) {
    const std::int64_t n = size * 3 + 2;  // the last group two longer
    std::vector<T> v(static_cast<size_t>(n));
    std::vector<std::int64_t> quarters(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      quarters[i] = static_cast<std::int64_t>(i * 7919 % 2001) - 1000;
      v[i] = static_cast<T>(quarters[i]) / T(4);
    }
    for (const Layout& l : kLayouts) {
      bool redo = true;
      auto got = run_column(v, l, Op::add, type, Groups{3, n, size, nullptr}, &redo);
      bool all = !redo;
      for (std::int64_t k = 0; k < 3; ++k) {
        std::int64_t sum = 0;
        for (std::int64_t i = k * size; i < (k == 2 ? n : (k + 1) * size); ++i) sum += quarters[i];
        all = all && same_bits(got[k], static_cast<T>(sum) / T(4));
      }
      CHECK(all);
    }
  }
}

// Values whose sums round at nearly every addition, so that the order of
// the additions shows in the result: full 53-bit mantissas with binary
// exponents from -20 to 19 and either sign, from splitmix64 of the index.
static double rounding_value(std::uint64_t i) {
  std::uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  double v = std::ldexp(static_cast<double>(z >> 11), static_cast<int>((z >> 3) % 40) - 72);
  return z & 1 ? -v : v;
}

// One group of the first `size` values above.  The sums were computed once
// with numpy 2.2 (np.add.reduceat(a[:size], [0])[0].hex(), for a the values
// as float64 and as float32) and are written down here: numpy's summation
// order is the reference, and no copy of it in this file could catch a
// fault in the kernel's.  Sizes on both sides of numpy's blocks of 8, its
// runs of 128 and its halving of longer runs; when they were written down,
// blocks of 7 or 9, runs of 127 or 129, halves not split at a multiple of 8
// and the 8 accumulators combined in sequence each changed some of them.
static const struct {
  std::int64_t size;
  double f64;
  float f32;
} kNumpySums[] = {
    {7, 0x1.3a728b79d0e9ap+0, 0x1.3a729p+0f},
    {8, 0x1.3a7ee3bb04962p+0, 0x1.3a7ee8p+0f},
    {9, -0x1.f6dd24c91f8b1p+10, -0x1.f6dd22p+10f},
    {10, -0x1.7d0100830444cp+10, -0x1.7d00fep+10f},
    {127, -0x1.15f9c7379514dp+20, -0x1.15f9c8p+20f},
    {128, -0x1.15f9c7379641dp+20, -0x1.15f9c8p+20f},
    {129, -0x1.172af977f5e5ep+20, -0x1.172afap+20f},
    {130, -0x1.172a0fb0dccd9p+20, -0x1.172a0ep+20f},
    {255, -0x1.398ac28bc87d8p+19, -0x1.398ac6p+19f},
    {256, -0x1.398ab740c2261p+19, -0x1.398abap+19f},
    {257, -0x1.398abd9fa58f9p+19, -0x1.398acp+19f},
    {258, -0x1.398abda22f9d0p+19, -0x1.398acp+19f},
    {1000, -0x1.9268e2390a617p+22, -0x1.9268e4p+22f},
    {5000, -0x1.f7b3e027b7b73p+21, -0x1.f7b3dcp+21f},
};

template <class T, Type type>
static void test_float_sums_in_numpys_order() {
  std::vector<T> v(5000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<T>(rounding_value(i));
  for (const auto& c : kNumpySums) {
    const T expected = type == Type::f64 ? T(c.f64) : T(c.f32);
    std::vector<T> group(v.begin(), v.begin() + c.size);
    for (const Layout& l : kLayouts) {
      bool redo = true;
      auto got = run_column(group, l, Op::add, type, Groups{1, c.size, c.size, nullptr}, &redo);
      CHECK(!redo && same_bits(got[0], expected));
    }
  }
}

static void test_signed_zero_sums() {
  // A group of -0.0 sums to -0.0 only because the short loop starts at -0.0.
  std::vector<double> v = {-0.0, -0.0, -0.0, 0.0, -0.0};
  auto got = run_column(v, kLayouts[1], Op::add, Type::f64, Groups{2, 5, 3, nullptr});
  CHECK(std::signbit(got[0]) && got[0] == 0);
  CHECK(!std::signbit(got[1]) && got[1] == 0);
}

static void test_unreproducible_groups_are_reported() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> v;
    Op op;
    bool redo;
  } cases[] = {
      {{1, 2, 3, 4}, Op::add, false},       {{1, inf, 3, 4}, Op::add, true},
      {{1e308, 1e308, 1, 1}, Op::add, true}, {{1, 2, nan, 4}, Op::max, true},
      {{1, 2, 3, nan}, Op::min, true},      {{-1, 0, -3, -4}, Op::max, true},
      {{1, 2, 0, 4}, Op::min, true},        {{-1, -2, 3, 4}, Op::max, false},
      {{1, 2, nan, 4}, Op::add, true},
  };
  for (auto& c : cases) {
    bool redo = false;
    run_column(c.v, kLayouts[0], c.op, Type::f64, Groups{2, 4, 2, nullptr}, &redo);
    CHECK(redo == c.redo);
  }
  // A float32 sum overflows where the double one would not.
  bool redo = false;
  run_column<float>({3e38f, 3e38f}, kLayouts[0], Op::add, Type::f32, Groups{1, 2, 2, nullptr},
                    &redo);
  CHECK(redo);
}

static void test_extremes_on_every_layout() {
  std::vector<double> v = {3, -7, 5, 2, -1, 9, 4, -8};
  for (const Layout& l : kLayouts) {
    auto hi = run_column(v, l, Op::max, Type::f64, Groups{3, 8, 3, nullptr});
    auto lo = run_column(v, l, Op::min, Type::f64, Groups{3, 8, 3, nullptr});
    CHECK((hi == std::vector<double>{5, 9, 4}));
    CHECK((lo == std::vector<double>{-7, -1, -8}));
  }
  std::vector<std::int16_t> s = {-32768, 5, 32767, -2};
  auto hi = run_column(s, kLayouts[1], Op::max, Type::i16, Groups{2, 4, 2, nullptr});
  CHECK((hi == std::vector<std::int16_t>{5, 32767}));
  std::vector<std::uint64_t> u = {~0ull, 1, 2, 3};
  auto lo = run_column(u, kLayouts[2], Op::min, Type::u64, Groups{2, 4, 2, nullptr});
  CHECK((lo == std::vector<std::uint64_t>{1, 2}));
}

static void test_integer_sums_wrap_in_their_width() {
  std::vector<std::int32_t> i = {2147483647, 2, -5, -2147483647 - 1};
  auto got = run_column(i, kLayouts[1], Op::add, Type::i32, Groups{2, 4, 2, nullptr});
  CHECK((got == std::vector<std::int32_t>{-2147483647, 2147483643}));
  std::vector<std::uint8_t> u = {200, 100, 255, 1};
  auto gu = run_column(u, kLayouts[3], Op::add, Type::u8, Groups{2, 4, 2, nullptr});
  CHECK((gu == std::vector<std::uint8_t>{44, 0}));
  std::vector<std::int64_t> w = {INT64_MAX, 1};
  auto gw = run_column(w, kLayouts[0], Op::add, Type::i64, Groups{1, 2, 2, nullptr});
  CHECK(gw[0] == INT64_MIN);
}

static void test_bools() {
  std::vector<std::uint8_t> b = {0, 1, 0, 0, 1, 1};
  Groups g{3, 6, 2, nullptr};
  CHECK((run_column(b, kLayouts[1], Op::add, Type::boolean, g) == std::vector<std::uint8_t>{1, 0, 1}));
  CHECK((run_column(b, kLayouts[1], Op::max, Type::boolean, g) == std::vector<std::uint8_t>{1, 0, 1}));
  CHECK((run_column(b, kLayouts[1], Op::min, Type::boolean, g) == std::vector<std::uint8_t>{0, 0, 1}));
  bool redo = false;
  run_column<std::uint8_t>({0, 2}, kLayouts[0], Op::max, Type::boolean, Groups{1, 2, 2, nullptr},
                           &redo);
  CHECK(redo);
}

static void test_first_last_and_explicit_starts() {
  // Starts 2, 3, 7 over 10 bars: bars 0-1 belong to no group.
  std::vector<std::int64_t> v = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const std::int64_t starts[] = {2, 3, 7};
  Groups g{3, 10, 0, starts};
  for (const Layout& l : kLayouts) {
    CHECK((run_column(v, l, Op::first, Type::i64, g) == std::vector<std::int64_t>{12, 13, 17}));
    CHECK((run_column(v, l, Op::last, Type::i64, g) == std::vector<std::int64_t>{12, 16, 19}));
    CHECK((run_column(v, l, Op::add, Type::i64, g) == std::vector<std::int64_t>{12, 58, 54}));
  }
  // A 12-byte value (a sub-array field) is copied whole, next to other columns.
  struct Rec {
    char pad;
    char xyz[12];
    std::int32_t n;
  };
  std::vector<Rec> recs(5);
  for (int i = 0; i < 5; ++i) {
    std::memset(recs[i].xyz, 'a' + i, 12);
    recs[i].n = i;
  }
  struct Out {
    char xyz[12];
    std::int32_t n;
  } out[2];
  Column cols[] = {{Op::last, Type::u8, 12, offsetof(Rec, xyz), 0, false},
                   {Op::add, Type::i32, 4, offsetof(Rec, n), offsetof(Out, n), false}};
  resample(Rows{reinterpret_cast<const char*>(recs.data()), sizeof(Rec)}, Groups{2, 5, 3, nullptr},
           Target{reinterpret_cast<char*>(out), sizeof(Out)}, cols, 2);
  CHECK(std::memcmp(out[0].xyz, "cccccccccccc", 12) == 0 && out[0].n == 3);
  CHECK(std::memcmp(out[1].xyz, "eeeeeeeeeeee", 12) == 0 && out[1].n == 7);
}

static void test_many_groups_across_blocks() {
  // Enough groups to span many blocks of the pass, on wide and narrow records.
  std::vector<std::int64_t> v(100000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i);
  for (const Layout& l : {Layout{8, 0, false}, Layout{132, 4, false}, Layout{600, 9, true}}) {
    auto sums = run_column(v, l, Op::add, Type::i64, Groups{33334, 100000, 3, nullptr});
    bool ok = sums.back() == 99999;
    for (size_t k = 0; k + 1 < sums.size(); ++k) ok = ok && sums[k] == 9 * static_cast<std::int64_t>(k) + 3;
    CHECK(ok);
  }
}

static void test_series() {
  std::vector<double> m = {-3, 0, 0, 4, 5, 5, 12};
  Packed<double> p(m, kLayouts[1]);
  Series s{p.rows.data + 1, p.rows.stride, 7, Type::f64};
  CHECK(non_decreasing(s));
  std::int64_t pos[4];
  grid_positions(s, 5, 3, pos);  // grid 0, 5, 10
  CHECK(pos[0] == 1 && pos[1] == 4 && pos[2] == 6);

  std::vector<double> nan = {1, std::nan(""), 2};
  Packed<double> pn(nan, kLayouts[0]);
  CHECK(!non_decreasing(Series{pn.rows.data, pn.rows.stride, 3, Type::f64}));
  std::vector<std::int32_t> down = {1, 3, 2};
  CHECK(!non_decreasing(Series{reinterpret_cast<const char*>(down.data()), 4, 3, Type::i32}));

  std::vector<std::uint16_t> idx = {0, 3, 5};
  std::int64_t out[3];
  Series si{reinterpret_cast<const char*>(idx.data()), 2, 3, Type::u16};
  CHECK(read_starts(si, 6, out) && out[0] == 0 && out[1] == 3 && out[2] == 5);
  CHECK(!read_starts(si, 5, out));  // 5 is not a bar
  std::vector<std::int64_t> bad[] = {{0, 3, 3}, {-1, 2}, {2, 1}};
  for (auto& b : bad)
    CHECK(!read_starts(Series{reinterpret_cast<const char*>(b.data()), 8,
                              static_cast<std::int64_t>(b.size()), Type::i64},
                       10, out));
}

static void test_floating_point_flags_are_left_alone() {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_DIVBYZERO);
  std::vector<double> v = {1, std::nan(""), 3, 4};
  run_column(v, kLayouts[0], Op::max, Type::f64, Groups{2, 4, 2, nullptr});
  CHECK(std::fetestexcept(FE_ALL_EXCEPT) == FE_DIVBYZERO);
  std::feclearexcept(FE_ALL_EXCEPT);
}

static void test_reads_stay_inside_the_used_bytes() {
  // Records 24 bytes apart whose used fields (bytes 4-15) are all that is
  // allocated of the first and last record: under the address sanitizer any
  // read before or past them (a cache warm-up over whole strides, say) is
  // reported.  Steps of both signs, narrow and wide gaps between records.
  for (std::ptrdiff_t stride : {24, 40, 100, 300, -24, -100}) {
    const std::size_t step = static_cast<std::size_t>(stride < 0 ? -stride : stride);
    const std::size_t n = 1000, lo = 4, hi = 16;
    const std::size_t size = (n - 1) * step + (hi - lo);
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memset(buffer.get(), 0, size);
    char* row0 = buffer.get() - lo + (stride < 0 ? (n - 1) * step : 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::int32_t a = static_cast<std::int32_t>(i);
      std::int64_t b = static_cast<std::int64_t>(i) * 3;
      std::memcpy(row0 + static_cast<std::ptrdiff_t>(i) * stride + 4, &a, 4);
      std::memcpy(row0 + static_cast<std::ptrdiff_t>(i) * stride + 8, &b, 8);
    }
    struct Out {
      std::int32_t last;
      std::int64_t sum;
    } out[100];
    Column cols[] = {{Op::last, Type::i32, 4, 4, offsetof(Out, last), false},
                     {Op::add, Type::i64, 8, 8, offsetof(Out, sum), false}};
    resample(Rows{row0, stride}, Groups{100, 1000, 10, nullptr},
             Target{reinterpret_cast<char*>(out), sizeof(Out)}, cols, 2);
    bool ok = true;
    for (int k = 0; k < 100; ++k) ok = ok && out[k].last == 10 * k + 9 && out[k].sum == 3 * (100 * k + 45);
    CHECK(ok);
  }
}

static void test_last_bool_of_the_final_group_is_0_or_1() {
  // numpy stores the final bar's bool through a scalar: any nonzero byte is 1.
  // The other groups' last bars are copied as they are.
  std::vector<std::uint8_t> b = {0, 0x37, 2, 0xff, 0, 0x80};
  auto got = run_column(b, kLayouts[1], Op::last, Type::boolean, Groups{3, 6, 2, nullptr});
  CHECK((got == std::vector<std::uint8_t>{0x37, 0xff, 1}));
  auto raw = run_column(b, kLayouts[1], Op::last, Type::u8, Groups{3, 6, 2, nullptr});
  CHECK((raw == std::vector<std::uint8_t>{0x37, 0xff, 0x80}));
}

int main() {
  test_float_sums_of_exact_values<double, Type::f64>();
  test_float_sums_of_exact_values<float, Type::f32>();
  test_float_sums_in_numpys_order<double, Type::f64>();
  test_float_sums_in_numpys_order<float, Type::f32>();
  test_signed_zero_sums();
  test_unreproducible_groups_are_reported();
  test_extremes_on_every_layout();
  test_integer_sums_wrap_in_their_width();
  test_bools();
  test_first_last_and_explicit_starts();
  test_many_groups_across_blocks();
  test_series();
  test_floating_point_flags_are_left_alone();
  test_reads_stay_inside_the_used_bytes();
  test_last_bool_of_the_final_group_is_0_or_1();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
