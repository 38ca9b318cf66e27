#include "tests/e2e/miner_fixture.h"

#include <sodium.h>

#include <array>

#include "build_settings.h"
#include "core/batch_hash.h"
#include "core/hex.h"
#include "core/json_write.h"
#include "core/pow.h"

namespace miner::test {

Hash32 filled(std::uint8_t byte) {
  Hash32 h;
  h.fill(byte);
  return h;
}

Batch template_batch(std::uint64_t height) {
  Batch b;
  b.prev_corvane = filled(static_cast<std::uint8_t>(height));
  b.transactions.push_back(Commit{filled(0x11), 99});
  InputReveal input{Predicate{{1, 2, 3}}, 50, filled(0x22), std::nullopt};
  b.transactions.push_back(
      Reveal{{input}, {Witness{{{7, 7}}}}, {StandardOutput{filled(0x33), 49, filled(0x34)}}, filled(0x35)});
  b.transactions.push_back(Consolidate{{input}, Witness{{}}, {DataBurnOutput{{1}, 1}}, filled(0x36)});
  b.coinbase.push_back(CoinbaseOutput{filled(0x44), 1000, filled(0x45)});
  b.timestamp = 1700000000 + height;
  b.target = filled(0x0f);
  b.prev_header_hash = filled(0x55);
  return b;
}

std::string work_document(std::uint64_t height, const Hash32& block_target, const Hash32& share_target,
                          const Batch& batch) {
  std::string doc = "{\"height\":" + std::to_string(height) + ",\"target\":\"" + encode_hex(block_target) +
                    "\",\"share_target\":\"" + encode_hex(share_target) + "\",\"batch\":";
  write_batch(doc, batch);
  doc += "}";
  return doc;
}

Hash32 mining_input_of(const Batch& batch) {
  return compute_mining_input(batch.prev_header_hash, batch_chaining_value(batch), batch.state_root, batch.timestamp,
                              batch.target);
}

bool signature_verifies(const std::string& address_hex, const std::string& sig_hex) {
  if (sodium_init() < 0) return false;
  auto address = decode_hex(address_hex);
  auto sig = decode_hex(sig_hex);
  if (!address || !sig || address->size() != 32 || sig->size() != 64) return false;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), build::kPoolSigningSeed.data());
  ByteString message(build::kPoolSigDomain.begin(), build::kPoolSigDomain.end());
  message.insert(message.end(), address->begin(), address->end());
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), pk.data()) == 0;
}

MiningPool::MiningPool(Hash32 block_target, Hash32 share_target, int port)
    : pool_(port), block_target_(block_target), share_target_(share_target) {
  pool_.set_handler([this](const PoolRequest& r) { return answer(r); });
}

PoolReply MiningPool::answer(const PoolRequest& request) {
  const std::uint64_t h = height_.load();
  if (request.path == "/pool/work") return {200, work_document(h, block_target_, share_target_, template_batch(h)), {}};
  if (request.path == "/pool/longpoll") {
    if (request.param("height") != std::to_string(h)) return {200, "{\"height\":" + std::to_string(h) + "}", {}};
    return {200, "{\"height\":" + std::to_string(h) + "}", std::chrono::milliseconds(300)};
  }
  if (request.path == "/pool/submit") {
    height_.store(h + 1);
    return {200, "ok", {}};
  }
  if (request.path == "/pool/share" || request.path == "/pool/heartbeat") return {200, "ok", {}};
  return {404, "", {}};
}

}  // namespace miner::test
