// The stand-in's lane paths against the library reference, each path the CPU runs: the chains of
// a lane group, and whole waves forced onto the path, with the claim rules lane by lane.
#include "gpu/host_lanes.h"

#include <set>
#include <string>
#include <thread>

#include "gpu/grind_host.h"
#include "gpu/pow_chain_abortable.cuh"
#include "tests/gpu/grind_support.h"

namespace miner::test {
namespace {

using gpu::HostLanes;

std::vector<HostLanes> paths_here() {
  std::vector<HostLanes> paths;
  for (HostLanes p : {HostLanes::Scalar, HostLanes::Avx2, HostLanes::Avx512})
    if (gpu::host_lanes_clamped(p) == p) paths.push_back(p);
  return paths;
}

std::string path_name(const testing::TestParamInfo<HostLanes>& info) {
  switch (info.param) {
    case HostLanes::Avx2:
      return "avx2";
    case HostLanes::Avx512:
      return "avx512";
    case HostLanes::Scalar:
      break;
  }
  return "scalar";
}

class HostLanesTest : public testing::TestWithParam<HostLanes> {
 protected:
  void SetUp() override { gpu::host_set_lanes(GetParam()); }
  void TearDown() override { gpu::host_set_lanes(gpu::host_lanes_widest()); }

  unsigned lanes() const { return gpu::host_lane_count(GetParam()); }

  // A wave large enough that every worker gets a whole group of the widest lanes: the forced path
  // is the one the wave runs.
  static std::uint32_t lane_wave() { return 16 * gpu::host_worker_threads(); }

  // One wave on the host, counting the chains ground.
  static std::uint64_t wave(Found& f, const Hash32& input, const Hash32& target, std::uint64_t start,
                            std::uint32_t iters, std::uint32_t count) {
    const auto w = words_of(input);
    return gpu::grind_wave_host(f, w.data(), target.data(), start, iters, count, 128);
  }
};

TEST_P(HostLanesTest, GroupChainsMatchTheReference) {
  struct Case {
    std::uint32_t seed;
    std::uint64_t first;
    std::uint32_t iters;
  };
  const Case cases[] = {
      {1, 0, 0},
      {2, 1000, 1},
      {3, 0x123456789abcdefULL, 1000},
      {4, kMaxNonce - 6, 2},                      // the group wraps past 2^64 after its seventh lane
      {5, 0xffffffffULL - 3, 1},                  // the low word carries into the high one mid-group
      {6, 77, gpu::kAbortSliceCompressions + 3},  // a second slice of re-hashes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " x " + std::to_string(c.iters));
    const Hash32 input = random_input(c.seed);
    const auto w = words_of(input);
    std::uint32_t h[gpu::kMaxHostLanes][8];
    gpu::AbortCheck never{nullptr};
    ASSERT_TRUE(gpu::host_lane_chains(GetParam(), w.data(), c.first, c.iters, never, h));
    const std::vector<Hash32> want = reference_hashes(input, c.first, c.iters, lanes());
    for (unsigned l = 0; l < lanes(); ++l) {
      Hash32 got;
      std::memcpy(got.data(), h[l], got.size());
      EXPECT_EQ(got, want[l]) << "lane " << l;
    }
  }
}

TEST_P(HostLanesTest, RaisedAbortStopsTheGroupAndTheWave) {
  const std::atomic<std::uint32_t> raised{1};
  const auto w = words_of(random_input(7));
  std::uint32_t h[gpu::kMaxHostLanes][8];
  gpu::AbortCheck stop{&raised};
  EXPECT_FALSE(gpu::host_lane_chains(GetParam(), w.data(), 0, 10, stop, h));
  Found f{};
  const gpu::HostWaveCount count =
      gpu::grind_wave_host_abortable(f, w.data(), filled_hash(0xff).data(), 0, 10, lane_wave(), 128, &raised);
  EXPECT_TRUE(count.aborted);
  EXPECT_EQ(count.ground, 0u);
  EXPECT_EQ(f.flag, 0u);
}

// Waves whose single qualifying nonce sits in lane 0, 7 or 15 of its group (the group of 16, or
// the second group of 8 for lane 15 on AVX2): it is found with its own hash.
TEST_P(HostLanesTest, FindsTheOnlyQualifyingNonceInAnyLane) {
  for (unsigned lane : {0u, 7u, 15u}) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    const Hash32 input = random_input(10 + lane);
    const std::uint32_t count = lane_wave();
    std::uint64_t start = kMaxNonce - count / 2;  // the wave also crosses 2^64
    std::vector<Hash32> hashes;
    for (int tries = 0;; ++tries, start += count) {
      ASSERT_LT(tries, 2000);
      hashes = reference_hashes(input, start, 0, count);
      if (argmin(hashes) % 16 == lane) break;
    }
    const std::uint32_t m = argmin(hashes);
    Found f{};
    wave(f, input, plus_one(hashes[m]), start, 0, count);
    ASSERT_EQ(f.flag, 1u);
    EXPECT_EQ(f.nonce, start + m);
    Hash32 got;
    std::memcpy(got.data(), f.hash, got.size());
    EXPECT_EQ(got, hashes[m]);
  }
}

// A partial last group: its lanes past count are computed but neither claimed nor counted, and
// its lanes below count are.
TEST_P(HostLanesTest, LanesPastCountAreNeverClaimed) {
  const Hash32 input = random_input(20);
  const std::uint32_t count = lane_wave() + 5;
  const std::uint32_t window = lane_wave() + 16;
  // The first window from `start` on whose smallest hash is at an index `pick` accepts.
  auto window_where = [&](std::uint64_t start, auto pick) {
    for (int tries = 0; tries < 5000; ++tries, start += window) {
      const std::vector<Hash32> hashes = reference_hashes(input, start, 0, window);
      if (pick(argmin(hashes))) return std::make_pair(start, hashes);
    }
    ADD_FAILURE() << "no window found";
    return std::make_pair(start, std::vector<Hash32>(window));
  };
  {
    const auto [start, hashes] = window_where(0, [&](std::uint32_t m) { return m >= count; });
    Found f{};
    EXPECT_EQ(wave(f, input, plus_one(hashes[argmin(hashes)]), start, 0, count), count);
    EXPECT_EQ(f.flag, 0u);
  }
  {
    const auto [start, hashes] = window_where(1u << 30, [&](std::uint32_t m) { return m >= lane_wave() && m < count; });
    const std::uint32_t m = argmin(hashes);
    Found f{};
    EXPECT_GE(wave(f, input, plus_one(hashes[m]), start, 0, count), 1u);
    ASSERT_EQ(f.flag, 1u);
    EXPECT_EQ(f.nonce, start + m);
  }
}

// The first wave of `count` nonces from 0 on whose two smallest hashes fall in one group of
// `group` lanes, the smaller hash on the higher nonce (so that the lower hash winning would show):
// its start, hashes and the two positions (first = the smaller hash). Nothing within 5000 waves.
struct TwoInOneGroup {
  bool found = false;
  std::uint64_t start = 0;
  std::vector<Hash32> hashes;
  std::uint32_t first = 0, second = 0;
};
TwoInOneGroup two_in_one_group(const Hash32& input, std::uint32_t count, unsigned group) {
  TwoInOneGroup two;
  for (; two.start < std::uint64_t{count} * 5000; two.start += count) {
    two.hashes = reference_hashes(input, two.start, 0, count);
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + 2, order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return two.hashes[a] < two.hashes[b]; });
    two.first = order[0];
    two.second = order[1];
    if (two.first / group == two.second / group && two.first > two.second) {
      two.found = true;
      return two;
    }
  }
  return two;
}

// Two qualifying nonces in one group and none elsewhere: the group tries its lanes in nonce order,
// so the lower nonce is the claim even when its hash is the larger of the two.
TEST_P(HostLanesTest, LowerNonceOfOneGroupWins) {
  if (lanes() == 1) GTEST_SKIP() << "scalar chains race for the claim: any qualifying nonce may win";
  const Hash32 input = random_input(30);
  const std::uint32_t count = lane_wave();
  const TwoInOneGroup two = two_in_one_group(input, count, lanes());
  ASSERT_TRUE(two.found);
  const std::uint64_t start = two.start;
  const std::vector<Hash32>& hashes = two.hashes;
  const std::uint32_t second = two.second;
  Found f{};
  wave(f, input, plus_one(hashes[second]), start, 0, count);  // met by both, and only by them
  ASSERT_EQ(f.flag, 1u);
  EXPECT_EQ(f.nonce, start + second);
  Hash32 got;
  std::memcpy(got.data(), f.hash, got.size());
  EXPECT_EQ(got, hashes[second]);
}

// A collecting wave whose every nonce qualifies, with a partial last group: every lane below count
// takes a slot (no group stops after its first qualifying lane, no lane past count claims), and
// the slots written hold their own nonce's hash.
TEST_P(HostLanesTest, CollectingEveryLaneBelowCountTakesASlot) {
  const Hash32 input = random_input(40);
  const auto w = words_of(input);
  const std::uint32_t count = lane_wave() + 5;
  const std::vector<Hash32> hashes = reference_hashes(input, 100, 0, count);
  gpu::HostKept kept{};
  const gpu::HostWaveCount wave = gpu::grind_wave_host_collect(kept, gpu::kHostKeptSlots, w.data(),
                                                               filled_hash(0xff).data(), 100, 0, count, 128, nullptr);
  EXPECT_FALSE(wave.aborted);
  EXPECT_EQ(wave.ground, count);
  EXPECT_EQ(kept.claims, count);
  std::set<std::uint64_t> nonces;
  for (const WaveRecord& r : kept.records) {
    ASSERT_GE(r.nonce, 100u);
    ASSERT_LT(r.nonce - 100, count);
    Hash32 got;
    std::memcpy(got.data(), r.hash, got.size());
    EXPECT_EQ(got, hashes[r.nonce - 100]) << r.nonce;
    nonces.insert(r.nonce);
  }
  EXPECT_EQ(nonces.size(), gpu::kHostKeptSlots);
}

// Two qualifying nonces in one group and none elsewhere, the smaller hash on the higher nonce:
// both are kept, the lower nonce in the first slot.
TEST_P(HostLanesTest, CollectingAGroupClaimsItsLanesInNonceOrder) {
  if (lanes() == 1) GTEST_SKIP() << "scalar chains race for the slots";
  const Hash32 input = random_input(45);
  const std::uint32_t count = lane_wave();
  const TwoInOneGroup two = two_in_one_group(input, count, lanes());
  ASSERT_TRUE(two.found);
  const std::uint64_t start = two.start;
  const std::vector<Hash32>& hashes = two.hashes;
  const std::uint32_t first = two.first, second = two.second;
  const auto w = words_of(input);
  gpu::HostKept kept{};
  const gpu::HostWaveCount wave = gpu::grind_wave_host_collect(
      kept, gpu::kHostKeptSlots, w.data(), plus_one(hashes[second]).data(), start, 0, count, 128, nullptr);
  EXPECT_EQ(wave.ground, count);
  ASSERT_EQ(kept.claims, 2u);
  EXPECT_EQ(kept.records[0].nonce, start + second);
  EXPECT_EQ(kept.records[1].nonce, start + first);
  Hash32 got;
  std::memcpy(got.data(), kept.records[1].hash, got.size());
  EXPECT_EQ(got, hashes[first]);
}

// The abort flag raised as soon as the first slot is claimed: the wave keeps what it claimed
// before the stop, each claim a chain ground to its end, and grinds no further.
TEST_P(HostLanesTest, CollectingWaveStoppedAfterItsFirstClaimKeepsIt) {
  const Hash32 input = random_input(50);
  const auto w = words_of(input);
  const std::uint32_t iters = 1u << 16;
  const std::uint32_t count = 64 * lane_wave();  // far more chains than run before the raise is seen
  std::atomic<std::uint32_t> abort{0};
  gpu::HostKept kept{};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load() && std::atomic_ref<std::uint32_t>(kept.claims).load() == 0) std::this_thread::yield();
    abort.store(1);
  });
  const gpu::HostWaveCount wave =
      gpu::grind_wave_host_collect(kept, 3, w.data(), filled_hash(0xff).data(), 0, iters, count, 128, &abort);
  done.store(true);
  watcher.join();
  EXPECT_TRUE(wave.aborted);
  EXPECT_GE(kept.claims, 1u);
  EXPECT_EQ(kept.claims, wave.ground);
  EXPECT_LT(wave.ground, count);
  for (std::uint32_t k = 0; k < std::min(kept.claims, 3u); ++k) {
    Hash32 got;
    std::memcpy(got.data(), kept.records[k].hash, got.size());
    EXPECT_EQ(got, pow_hash(input, kept.records[k].nonce, iters)) << "slot " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, HostLanesTest, testing::ValuesIn(paths_here()), path_name);

TEST(HostLanesParseTest, NamesEveryPathAndNothingElse) {
  EXPECT_EQ(gpu::parse_host_lanes("scalar"), HostLanes::Scalar);
  EXPECT_EQ(gpu::parse_host_lanes("avx2"), HostLanes::Avx2);
  EXPECT_EQ(gpu::parse_host_lanes("avx512"), HostLanes::Avx512);
  for (const char* other : {"", "AVX2", "avx", "avx512f", "scalar ", "16"})
    EXPECT_EQ(gpu::parse_host_lanes(other), std::nullopt) << other;
}

}  // namespace
}  // namespace miner::test
