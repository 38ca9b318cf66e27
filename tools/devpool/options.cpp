/*
 * Binds each option to a field of one local DevpoolOptions, so that struct's initializers are the
 * defaults and the parse writes over them. Checks on a single value belong to its option, while
 * the rule that ties two options together runs after the parse. Help, version and usage errors,
 * that rule's failure included, leave through one chain of handlers that print and return an exit
 * status without options.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include "app/decimal_option.h"
#include "difficulty.h"
#include "server_limits.h"
#include "version.h"

namespace miner::devpool {
namespace {

constexpr std::string_view kDescription =
    "Reference pool and node for local runs of corvane-gpu-miner: serves work, verifies every share and "
    "block, moves the tip on a timer and after each block, and prints what each worker does.\n"
    "Difficulty is counted in leading zero bits: a result meets N bits when its final hash, read as a 256-bit "
    "big-endian number, is below 2^(256-N), that is when its first N bits are zero. A nonce does so with "
    "probability 2^-N, so 2^N nonces are expected per share or block.";

// Each cap bounds one option by itself, while the sizes multiply: 1,000 reveals of 1,000 inputs
// make a million inputs per template.
constexpr std::uint32_t kMaxTransactions = 100'000;
constexpr std::uint32_t kMaxPerTransaction = 1'000;

}  // namespace

OptionsOutcome parse_devpool_options(int argc, const char* const* argv, Console& console) {
  DevpoolOptions o;
  CLI::App app{std::string(kDescription), "corvane-devpool"};
  // CLI11 copies these defaults into an option as it is added, so this has to stand before the
  // first add_option. An option given twice is then a usage error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.set_version_flag("-V,--version", "corvane-devpool " + std::string(kVersion), "Print version");
  app.get_formatter()->column_width(28);

  // capture_default_str reads the bound field at this moment for the help text, so the field must
  // already hold its default.
  app.add_option("--listen", o.listen, "Address to listen on; loopback unless told otherwise")
      ->type_name("ADDRESS")
      ->capture_default_str();
  app.add_option("--port", o.port, "Port to listen on; 0 picks a free one (printed at start-up)")
      ->type_name("PORT")
      ->check(decimal<std::uint16_t>())
      ->capture_default_str();
  app.add_option("--block-bits", o.block_bits, "Block difficulty in leading zero bits (2^N nonces per block)")
      ->type_name("N")
      ->check(decimal<unsigned>())
      ->check(CLI::Range(0u, kMaxDifficultyBits))
      ->capture_default_str();
  // With the defaults of 12 and 18 bits a share takes 4,096 nonces on average and a block 262,144,
  // so about 64 shares come per block.
  app.add_option("--share-bits", o.share_bits,
                 "Share difficulty in leading zero bits (2^N nonces per share); at most --block-bits")
      ->type_name("N")
      ->check(decimal<unsigned>())
      ->check(CLI::Range(0u, kMaxDifficultyBits))
      ->capture_default_str();
  app.add_option("--block-secs", o.block_secs,
                 "Seconds between timed tip moves, a fixed cadence from start-up; each accepted block moves the tip as "
                 "well. 0 = only blocks")
      ->type_name("SECS")
      ->check(decimal<std::uint64_t>())
      ->capture_default_str();
  app.add_option("--longpoll-secs", o.longpoll_secs,
                 "Longest a long-poll at the current height is held before it is answered")
      ->type_name("SECS")
      ->check(decimal<std::uint64_t>())
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{3600}))
      ->capture_default_str();
  app.add_option("--summary-secs", o.summary_secs, "Seconds between per-worker summary lines; 0 = none")
      ->type_name("SECS")
      ->check(decimal<std::uint64_t>())
      ->capture_default_str();
  app.add_option("--start-height", o.start_height, "Height of the first tip")
      ->type_name("HEIGHT")
      ->check(decimal<std::uint64_t>())
      ->capture_default_str();

  app.add_option("--request-secs", o.request_secs,
                 "Longest a client may take to send a whole request, head and body; then its connection is closed")
      ->type_name("SECS")
      ->check(decimal<std::uint64_t>())
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{3600}))
      ->capture_default_str();
  // An open connection occupies a worker thread, so a limit above kServerThreads could not be
  // reached, and 0 would turn away every client.
  app.add_option("--conns-per-address", o.conns_per_address,
                 "Connections one client address may have open at once (a rig holds a few per card); more are "
                 "answered 503 and closed")
      ->type_name("N")
      ->check(decimal<std::size_t>())
      ->check(CLI::Range(std::size_t{1}, kServerThreads))
      ->capture_default_str();

  // CLI11 keeps a reference to `field` until the parse, so what is passed must live as long as
  // `app`; the fields of `o` do.
  auto count = [&](const char* name, std::uint32_t& field, const char* help, std::uint32_t max) {
    app.add_option(name, field, help)
        ->group("Template")
        ->type_name("N")
        ->check(decimal<std::uint32_t>())
        ->check(CLI::Range(std::uint32_t{0}, max))
        ->capture_default_str();
  };
  count("--commits", o.shape.commits, "Commit transactions per template", kMaxTransactions);
  count("--reveals", o.shape.reveals, "Reveal transactions per template", kMaxTransactions);
  count("--consolidates", o.shape.consolidates, "Consolidate transactions per template", kMaxTransactions);
  count("--inputs", o.shape.inputs, "Inputs per Reveal and Consolidate; every second one is confidential",
        kMaxPerTransaction);
  count("--witness-items", o.shape.witness_items,
        "Stack items per witness (a Reveal has one witness per input, a Consolidate one)", kMaxPerTransaction);
  count("--outputs", o.shape.outputs, "Outputs per Reveal and Consolidate, cycling Standard, Confidential, DataBurn",
        kMaxPerTransaction);
  count("--coinbase", o.shape.coinbase, "Coinbase outputs per template", kMaxPerTransaction);
  bool no_state_root = false;
  app.add_flag("--no-state-root", no_state_root, "Templates without a state root (all zero)")->group("Template");

  try {
    app.parse(argc, argv);
    // Compared only after the parse, because the options may come in either order or stay at their
    // defaults: `--block-bits 10` alone fails, as the share default of 12 exceeds it. Equal values
    // pass. The throw stands inside the try so that it ends with status 2 like other usage errors.
    if (o.share_bits > o.block_bits)
      throw CLI::ValidationError("--share-bits", "must not exceed --block-bits (" + std::to_string(o.block_bits) +
                                                     "): every block is also a share");
  } catch (const CLI::CallForHelp&) {
    // This handler and the next must come before the ParseError one: CLI11 derives both exceptions
    // from ParseError, and the first matching handler wins.
    std::string help = app.help();
    while (!help.empty() && help.back() == '\n') help.pop_back();
    console.out(help);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    console.out(e.what());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    console.err(std::string("error: ") + e.what());
    return {std::nullopt, 2};
  }
  o.shape.state_root = !no_state_root;
  return {std::move(o), 0};
}

}  // namespace miner::devpool
