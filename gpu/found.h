// The result records of one wave, shared byte for byte by the device and the host: the launcher
// copies Found to and from the device as 48 raw bytes, and a collecting wave's WaveRecords back
// as 40 bytes each.
#pragma once

#include <cstddef>
#include <cstdint>

// Global namespace: the kernel's device name (_Z12grind_kernelPKjPKhmjjP5Found) spells it.
struct alignas(8) Found {
  std::uint32_t flag;     // 0 = unclaimed, 1 = claimed; the only field a thread reads
  std::uint32_t padding;  // never written by a grinding thread
  std::uint64_t nonce;    // the claiming thread's nonce
  std::uint32_t hash[8];  // its hash as little-endian words: the bytes are in BLAKE3 output order
};

static_assert(sizeof(Found) == 48, "Found is 48 bytes");
static_assert(alignof(Found) == 8, "Found is 8-byte aligned");
static_assert(offsetof(Found, flag) == 0, "Found.flag at 0");
static_assert(offsetof(Found, nonce) == 8, "Found.nonce at 8");
static_assert(offsetof(Found, hash) == 16, "Found.hash at 16");

// One result a collecting wave keeps: the nonce of the thread that claimed the slot and its hash,
// the hash as in Found.
struct alignas(8) WaveRecord {
  std::uint64_t nonce;
  std::uint32_t hash[8];
};

static_assert(sizeof(WaveRecord) == 40, "WaveRecord is 40 bytes");
static_assert(offsetof(WaveRecord, nonce) == 0, "WaveRecord.nonce at 0");
static_assert(offsetof(WaveRecord, hash) == 8, "WaveRecord.hash at 8");
