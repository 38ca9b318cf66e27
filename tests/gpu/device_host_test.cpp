// The host stand-in's own pieces: the launch shape it shares with the CUDA launcher, and its wave
// function, which shows the kernel's steps on a caller's Found record.
#include <cstring>
#include <string>

#include "gpu/blake3_compress.cuh"
#include "gpu/grind_host.h"
#include "gpu/kernel_variants.h"
#include "gpu/launch_shape.h"
#include "tests/gpu/grind_support.h"

namespace miner::test {

bool device_runs_here() { return true; }

namespace {

// A record whose every byte is set, so any write shows.
Found sentinel_record(std::uint32_t flag) {
  Found f;
  std::memset(&f, 0x5c, sizeof f);
  f.flag = flag;
  return f;
}

std::uint64_t wave(Found& f, const Hash32& input, const Hash32& target, std::uint32_t iters, std::uint32_t count,
                   std::int32_t tpb) {
  const auto w = words_of(input);
  return gpu::grind_wave_host(f, w.data(), target.data(), 0, iters, count, tpb);
}

TEST(LaunchShapeTest, BlocksAndLimits) {
  struct Case {
    std::uint32_t count;
    std::int32_t tpb;
    std::uint32_t threads;
    std::uint64_t blocks;
    bool fits;
  };
  const Case cases[] = {
      {0, 128, 128, 0, true},
      {0, 4096, 4096, 0, true},  // nothing to launch, so nothing to refuse
      {1000, 256, 256, 4, true},
      {1000, 0, 128, 8, true},
      {1000, -7, 128, 8, true},
      {1000, std::numeric_limits<std::int32_t>::min(), 128, 8, true},
      {4294967295u, 128, 128, 33554432, true},  // 0 blocks in 32-bit arithmetic
      {4294967295u, 1024, 1024, 4194304, true},
      {4294967295u, 3, 3, 1431655765, true},
      {2147483647u, 1, 1, 2147483647, true},  // the grid's x limit exactly
      {2147483648u, 1, 1, 2147483648u, false},
      {4294967295u, 2, 2, 2147483648u, false},
      {1, 1024, 1024, 1, true},
      {1, 1025, 1025, 1, false},
      {1, std::numeric_limits<std::int32_t>::max(), 2147483647u, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "@" + std::to_string(c.tpb));
    EXPECT_EQ(gpu::block_size(c.tpb), c.threads);
    EXPECT_EQ(gpu::launch_blocks(c.count, c.tpb), c.blocks);
    EXPECT_EQ(gpu::launch_shape_fits(c.count, c.tpb), c.fits);
  }
}

// Every step's rotation by 7 of one form, against the plain rotation.
template <int Step = 0, class Ops>
void expect_rotations_match(const Ops& ops, std::uint32_t x) {
  EXPECT_EQ(ops.template rotr7<Step>(x), gpu::B3PlainOps{}.rotr7<Step>(x)) << "step " << Step << ": " << x;
  if constexpr (Step < 7) expect_rotations_match<Step + 1>(ops, x);
}

TEST(CompressionOpsTest, MultiplyAddFormsMatchThePlainOnes) {
  const gpu::B3ImadOps imad{1, 1u << 25};
  const gpu::B3Imad7Ops imad7{1, 1u << 25};
  const gpu::B3PlainOps plain;
  const std::uint32_t words[] = {0, 1, 0x7f, 0x80, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 0x12345678};
  for (std::uint32_t x : words) {
    expect_rotations_match(imad, x);
    expect_rotations_match(imad7, x);
    for (std::uint32_t y : words) {
      EXPECT_EQ(imad.add(x, y), plain.add(x, y)) << x << "+" << y;
      EXPECT_EQ(imad7.add(x, y), plain.add(x, y)) << x << "+" << y;
    }
  }
  // Whole compressions of random blocks, every length and flag word a chain could see and more.
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::uint32_t m[16];
    for (auto& w : m) w = static_cast<std::uint32_t>(rng());
    const std::uint32_t len = static_cast<std::uint32_t>(rng() % 65);
    const std::uint32_t flags = static_cast<std::uint32_t>(rng());
    std::uint32_t a[8], b[8], c[8];
    gpu::b3_compress_block(plain, gpu::kBlake3Iv, m, len, flags, a);
    gpu::b3_compress_block(imad, gpu::kBlake3Iv, m, len, flags, b);
    gpu::b3_compress_block(imad7, gpu::kBlake3Iv, m, len, flags, c);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << round;
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0) << round;
  }
}

TEST(HostKernelTest, SelectionPicksTheCompressionOfTheWave) {
  // Number 0 is the plain compression here; a refused number leaves the selection as it was.
  const std::pair<int, int> cases[] = {{GPU_KERNEL_DEFAULT, GPU_KERNEL_PLAIN},
                                       {GPU_KERNEL_PLAIN, GPU_KERNEL_PLAIN},
                                       {GPU_KERNEL_IMAD, GPU_KERNEL_IMAD},
                                       {GPU_KERNEL_IMAD7, GPU_KERNEL_IMAD7}};
  for (auto [chosen, runs] : cases) {
    ASSERT_EQ(gpu_select_kernel(chosen), 0);
    EXPECT_EQ(gpu::host_wave_kernel(), runs) << chosen;
    EXPECT_EQ(gpu_select_kernel(gpu_kernel_count()), -1);
    EXPECT_EQ(gpu::host_wave_kernel(), runs) << chosen << " after a refused number";
  }
  gpu_select_kernel(GPU_KERNEL_DEFAULT);
}

// What number 0 runs on a card, by its compute capability: the IMAD-balanced kernel on 8.x only.
TEST(CardDefaultKernelTest, ImadOnComputeCapability8PlainElsewhere) {
  const std::pair<int, int> cases[] = {{7, GPU_KERNEL_PLAIN},  {8, GPU_KERNEL_IMAD},   {9, GPU_KERNEL_PLAIN},
                                       {10, GPU_KERNEL_PLAIN}, {12, GPU_KERNEL_PLAIN}, {13, GPU_KERNEL_PLAIN}};
  for (auto [major, kernel] : cases) EXPECT_EQ(gpu::card_default_kernel(major), kernel) << major;
}

TEST(HostWaveTest, EmptyWaveGrindsNothing) {
  Found f = sentinel_record(0);
  const Found before = f;
  EXPECT_EQ(wave(f, Hash32{}, filled_hash(0xff), 0, 0, 128), 0u);
  EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST(HostWaveTest, OnlyThreadsBelowCountGrind) {
  // 1000 nonces in blocks of 256 (or 128 for a block size below 1): 1000 of the grid's threads grind.
  for (std::int32_t tpb : {256, 0, -3, 1}) {
    Found f = sentinel_record(0);
    EXPECT_EQ(wave(f, random_input(3), Hash32{}, 0, 1000, tpb), 1000u) << tpb;
  }
}

TEST(HostWaveTest, NoQualifyingNonceLeavesEveryByteOfTheRecord) {
  Found f = sentinel_record(0);
  const Found before = f;
  EXPECT_EQ(wave(f, random_input(1), Hash32{}, 1, 500, 64), 500u);
  EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST(HostWaveTest, FlagAlreadySetAtLaunchStopsEveryThread) {
  for (std::uint32_t flag : {1u, 0x80000000u}) {
    Found f = sentinel_record(flag);
    const Found before = f;
    EXPECT_EQ(wave(f, random_input(2), filled_hash(0xff), 1, 4096, 128), 0u);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
  }
}

TEST(HostWaveTest, ClaimWritesFlagNonceAndHashOnly) {
  const Hash32 input = random_input(30);
  Found f = sentinel_record(0);
  const std::uint64_t chains = wave(f, input, filled_hash(0xff), 2, 4096, 128);
  EXPECT_GE(chains, 1u);
  EXPECT_LE(chains, 4096u);
  EXPECT_EQ(f.flag, 1u);
  EXPECT_EQ(f.padding, 0x5c5c5c5cu);
  ASSERT_LT(f.nonce, 4096u);
  Hash32 stored;
  std::memcpy(stored.data(), f.hash, stored.size());
  EXPECT_EQ(pow_hash(input, f.nonce, 2), stored);
}

}  // namespace
}  // namespace miner::test
