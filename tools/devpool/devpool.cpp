/*
 * Turns the parts of each request into a reply, and runs the timers that move the tip and print
 * summaries. Signed requests are checked in a fixed order, fields, address, signature and then any
 * batch, and the first failure decides the answer. Results from the pool and node routes meet in
 * verified_result, while reject counts, prints and answers a refusal from one reason. Accepted
 * blocks and tick both move the chain; work replies hold a shared pointer to one tip, so a move in
 * between does not disturb a document being sent.
 */
#include "devpool.h"

#include <charconv>

#include "core/hex.h"
#include "core/work_document.h"
#include "request_bodies.h"
#include "util/printable.h"

namespace miner::devpool {
namespace {

// Labels under which node_block counts and prints its results, since a batch sent on its own names
// no worker or address. All node results therefore share one pair.
constexpr std::string_view kNodeWorker = "node";
constexpr std::string_view kNodeAddress = "-";

Reply json_reply(std::string body) { return Reply{200, std::move(body), "application/json"}; }

// The document held by `tip`, shared with the reply for as long as it is being sent.
Reply document_reply(const std::shared_ptr<const Tip>& tip, const std::string& document) {
  // The aliasing constructor points at the string but shares ownership of the whole tip, so
  // `document` must be a member of `*tip`. With the body left empty, the document is what gets
  // sent.
  return Reply{200, {}, "application/json", std::shared_ptr<const std::string>(tip, &document)};
}

// Accepts plain decimal digits only: a missing or empty value, a sign, a space or a stray letter
// gives nullopt. Overflow is caught by from_chars, so 18446744073709551615 parses and
// 18446744073709551616 does not.
std::optional<std::uint64_t> parse_height(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::uint64_t wall_seconds(Clock& clock) {
  const std::int64_t nanos = clock.wall_nanos();
  // Whole seconds, rounded down: 1'999'999'999 ns gives 1. A clock before the epoch gives 0,
  // because a negative count would wrap to a huge unsigned timestamp.
  return nanos > 0 ? static_cast<std::uint64_t>(nanos / 1'000'000'000) : 0;
}

// An address as lines show it; the text of one that did not parse comes from the network.
std::string short_address(const std::string& address) { return printable(address.substr(0, kAddressLabelLength)); }

}  // namespace

Devpool::Devpool(const DevpoolConfig& config, const PoolKey& key, Clock& clock, Console& console)
    : config_(config),
      key_(key),
      clock_(clock),
      console_(console),
      chain_(config.chain, wall_seconds(clock)),
      stats_(config.share_bits) {
  // One reading starts both timers from the same instant. A zero period leaves its deadline at
  // `now`, but tick tests the period first, so that timer never fires.
  const Clock::Instant now = clock_.now();
  next_tip_at_ = saturating_add(now, config_.block_period);
  next_summary_at_ = saturating_add(now, config_.summary_period);
}

std::uint64_t Devpool::timestamp() { return wall_seconds(clock_); }

Reply Devpool::pool_work(const std::optional<std::string>& address, const std::optional<std::string>& worker,
                         const std::optional<std::string>& sig) {
  if (!address || !worker || !sig) return {400, "malformed"};
  auto addr = parse_request_address(*address);
  if (!addr) return {400, "address"};
  if (!key_.verifies(*addr, *sig)) return {403, "signature"};
  const std::string name = printable_body(*worker);
  const std::string addr_text = encode_hex(*addr);
  // Recorded only after the signature has verified, so an unsigned request adds no worker here.
  // The line is printed only when seen returns true.
  if (stats_.seen(name, addr_text, clock_.now()))
    console_.out("devpool: new worker=" + name + " addr=" + short_address(addr_text));
  // Taken once and kept, so the document and the owner handed to the reply belong to the same tip
  // even if the chain moves meanwhile.
  const std::shared_ptr<const Tip> tip = chain_.tip();
  return document_reply(tip, tip->pool_work);
}

Reply Devpool::node_work() {
  const std::shared_ptr<const Tip> tip = chain_.tip();
  return document_reply(tip, tip->node_work);
}

Reply Devpool::long_poll(const std::optional<std::string>& height) {
  const std::optional<std::uint64_t> h = parse_height(height);
  if (!h) return {400, "malformed"};
  std::uint64_t tip = 0;
  // fetch_add returns the count before this call: with a limit of 64, a caller that reads 63 may
  // wait and one that reads 64 gets the current height at once. Both have raised the count, so
  // both lower it below.
  if (held_long_polls_.fetch_add(1) < config_.longpoll_limit) {
    tip = chain_.wait_while_height(*h, config_.longpoll_hold);
  } else {
    tip = chain_.tip()->height;
  }
  held_long_polls_.fetch_sub(1);
  return json_reply("{\"height\":" + std::to_string(tip) + "}");
}

Reply Devpool::heartbeat(std::string_view body) {
  auto hb = parse_heartbeat_body(body);
  if (!hb) return {400, "malformed"};
  auto addr = parse_request_address(hb->address);
  if (!addr) return {400, "address"};
  if (!key_.verifies(*addr, hb->sig)) return {403, "signature"};
  stats_.heartbeat(printable_body(hb->worker), encode_hex(*addr), hb->hashrate, clock_.now());
  return {200, "ok"};
}

Reply Devpool::share(std::string_view body) { return pool_result(body, ResultKind::Share); }
Reply Devpool::block(std::string_view body) { return pool_result(body, ResultKind::Block); }

Reply Devpool::pool_result(std::string_view body, ResultKind kind) {
  const std::string_view what = kind == ResultKind::Block ? "block" : "share";
  auto parsed = parse_submission_body(body);
  if (!parsed) {
    // Printed here and not through reject, because a body that did not parse yields no worker or
    // address to count the rejection under.
    console_.out("devpool: " + std::string(what) +
                 " rejected (malformed): " + printable_body(parsed.error().one_line()));
    return {400, "malformed"};
  }
  const std::string worker = printable_body(parsed->worker);
  auto addr = parse_request_address(parsed->miner_addr);
  // There is no parsed form to encode yet, so the address goes on as it was sent; later steps use
  // its hex form.
  if (!addr) return reject(Rejection::Address, what, worker, parsed->miner_addr, Sender::Unverified, "");
  const std::string addr_text = encode_hex(*addr);
  if (!key_.verifies(*addr, parsed->sig))
    return reject(Rejection::Signature, what, worker, addr_text, Sender::Unverified, "");
  auto solved = read_batch_text(parsed->batch_json);
  // The signature has held by now, so a bad batch is counted against a signed sender, unlike the
  // two refusals above.
  if (!solved) return reject(Rejection::Malformed, what, worker, addr_text, Sender::Signed, solved.error().one_line());
  return verified_result(*solved, kind, worker, addr_text, Sender::Signed);
}

Reply Devpool::node_block(std::string_view body) {
  auto solved = read_batch_text(body);
  const std::string worker(kNodeWorker), address(kNodeAddress);
  if (!solved) return reject(Rejection::Malformed, "block", worker, address, Sender::Node, solved.error().one_line());
  return verified_result(*solved, ResultKind::Block, worker, address, Sender::Node);
}

Reply Devpool::verified_result(const Batch& solved, ResultKind kind, const std::string& worker,
                               const std::string& address, Sender sender) {
  const std::string_view what = kind == ResultKind::Block ? "block" : "share";
  const Verdict verdict = verify_result(chain_, solved, kind);
  const std::string nonce = "nonce=" + std::to_string(solved.extension.nonce);
  if (const auto* r = std::get_if<Rejection>(&verdict)) return reject(*r, what, worker, address, sender, nonce);
  const Verified& ok = std::get<Verified>(verdict);
  const std::string who = " worker=" + worker + " addr=" + short_address(address);

  if (kind == ResultKind::Share) {
    stats_.share_accepted(worker, address, clock_.now());
    console_.out("devpool: share accepted height=" + std::to_string(ok.tip->height) + " " + nonce + who);
    return {200, "accepted"};
  }
  // The tip can move between verification and this call, through another block or the timer. If
  // two blocks for height 100 both verify, the first to advance wins; the other gets no next tip
  // and is refused as stale. Counting and printing the block come after this step so that a late
  // one is not recorded as accepted.
  auto next = chain_.advance_after_block(ok.tip->height, ok.extension, timestamp());
  if (!next) return reject(Rejection::Stale, what, worker, address, sender, nonce);
  stats_.block_accepted(worker, address, clock_.now());
  console_.out("devpool: BLOCK accepted height=" + std::to_string(ok.tip->height) + " " + nonce +
               " hash=" + encode_hex(ok.extension.final_hash) + who);
  print_tip(*next, "block");
  return {200, "accepted"};
}

Reply Devpool::reject(Rejection r, std::string_view what, const std::string& worker, const std::string& address,
                      Sender sender, std::string_view detail) {
  stats_.rejected(worker, address, sender, clock_.now());
  std::string line = "devpool: " + std::string(what) + " rejected (" + std::string(reason_word(r)) + ")";
  // The prefix decides where the detail goes: "nonce=42" stands before the worker, as on accepted
  // lines, while a reader's message ends the line after a colon, made printable first. An empty
  // detail adds nothing.
  const bool nonce = detail.starts_with("nonce=");
  if (nonce) line += " " + std::string(detail);
  line += " worker=" + worker + " addr=" + short_address(address);
  if (!nonce && !detail.empty()) line += ": " + printable_body(detail);
  console_.out(line);
  return {http_status(r), std::string(reason_word(r))};
}

void Devpool::print_tip(const Tip& tip, std::string_view cause) {
  console_.out("devpool: new tip height=" + std::to_string(tip.height) + " (" + std::string(cause) + ")");
}

void Devpool::tick() {
  const Clock::Instant now = clock_.now();
  std::shared_ptr<const Tip> timed_tip;
  bool summary_due = false;
  {
    // Guards both deadlines, so concurrent ticks cannot fire the same due time twice. Printing
    // waits until the lock is released, so console output does not hold up another tick.
    std::lock_guard lock(timer_mutex_);
    if (config_.block_period.count() > 0 && now >= next_tip_at_) {
      timed_tip = chain_.advance(timestamp());
      // A fixed cadence from start-up, whatever blocks came in between; no burst after a stall.
      next_tip_at_ = saturating_add(next_tip_at_, config_.block_period);
      // With a period of 52 s and a tip due at 52, a tick at 52.1 sets the next to 104. After a
      // stall until 170, 104 has already passed, so the next is 222 and the missed moves are
      // dropped.
      if (next_tip_at_ <= now) next_tip_at_ = saturating_add(now, config_.block_period);
    }
    if (config_.summary_period.count() > 0 && now >= next_summary_at_) {
      summary_due = true;
      // Counted from now, not from the old deadline, so a summary due at 10 s but run at 10.1 s is
      // next due at 20.1 s.
      next_summary_at_ = saturating_add(now, config_.summary_period);
    }
  }
  if (timed_tip) print_tip(*timed_tip, "timer");
  if (summary_due) print_summary();
}

void Devpool::print_summary() {
  for (const std::string& line : stats_.summary_lines(clock_.now())) console_.out("devpool: summary " + line);
}

void Devpool::stop() { chain_.stop(); }

}  // namespace miner::devpool
