/*
 * Turns the command line into a checked RunConfig and formats the banner printed at start-up.
 * parse_command_line comes first: it registers the options with CLI11, rejects malformed values,
 * prints help, version or usage errors itself and hands back either a CommandLine or an exit
 * status. build_run_config then takes that CommandLine with the BuildSettings and applies the
 * rules between options: which run mode applies, whether the pool is allowed and whether the
 * address decodes. banner and kernel_argument go the other way and turn configuration back into
 * text. State passes through arguments and return values, and the validators at the top are
 * constant objects.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>

#include "app/api_bind.h"
#include "app/api_token_file.h"
#include "app/decimal_option.h"
#include "app/help_text.h"
#include "app/option_suggestion.h"
#include "core/hex.h"
#include "core/pow.h"
#include "core/text.h"
#include "net/request_urls.h"
#include "util/printable.h"
#include "version.h"

namespace miner {
namespace {

// The -h text as it stands, and the opening of the longer --help text, which adds the full stop
// itself. That is why none stands here.
constexpr std::string_view kWaveShortHelp =
    "Threads per GPU wave. Larger = more throughput but coarser tip-change granularity";

constexpr std::string_view kWaveCalibration =
    "CALIBRATION (RTX 5060, sm_120, measured 2026-06-20, chains/s): 4096 \u2192 3450 (-39%)   "
    "8192 \u2192 4680 (-17%)   16384 \u2192 5630 (baseline) 24576 \u2192 6075 (+8%)   "
    "32768 \u2192 6340 (+13%) On fast Blackwell cards the GPU is UNDER-FED below ~16384: lowering the "
    "wave does NOT improve responsiveness for free \u2014 it directly loses throughput (kernel-launch + "
    "cudaMemcpy overhead dominates). So 16384 is the floor that stays within the \"don't lose >2% "
    "throughput\" rule; we keep it as the default. A 16384 wave is ~2.9s on a 5060 / ~3.3s on a 3060, "
    "which against a ~52s block time is an acceptable worst-case stale window. Do NOT lower this "
    "fleet-wide; tune per-card only with measurements.";

// Compared exactly, so "AUTO" is not accepted. The validator and the step after parsing both test
// against this constant and must go on agreeing.
constexpr std::string_view kWaveAuto = "auto";
constexpr std::string_view kWaveAutoHelp =
    "AUTO: --wave auto sizes the wave to the card at start-up: SMs x k x --tpb, the same k blocks on every SM, "
    "with k = 1..8 timed on shortened chains against a target no hash can meet (nothing found is kept or "
    "submitted), after a warm-up of about 150 ms at k = 8, in three passes of alternating order, with the "
    "host's time per wave in the chosen mode added to each (the temperature query of --temp-max in the "
    "default mode, of --temp-resume in both), and the smallest k within 2% of the best rate taken. A fit whose "
    "cost per hash is not positive or whose rate is 1.5 times the warm-up's is timed again, then replaced by "
    "one long-chain wave per candidate. A line before the banner names the choice and its calibrated rate in "
    "full-length chains/s, a second every k's rate; the banner shows the wave chosen. A device that cannot be "
    "queried or fails during the calibration ends the start-up with status 1, a calibration wave that hangs "
    "with the watchdog's status 70. On a multi-GPU host each card's instance calibrates its own card; with "
    "--bench the default 16384 is benched beside the balanced waves.";

// A wave of 0 nonces would launch empty waves for ever while the miner looks healthy.
const CLI::Validator kNonZero(
    [](std::string& value) -> std::string {
      // Finding no character other than '0' also covers the empty string and "000". Through
      // kWaveValue the text arrives already reduced by decimal(), so there "000" is seen as "0".
      return value.find_first_not_of('0') == std::string::npos ? "a wave must hold at least 1 nonce" : std::string();
    },
    "", "nonzero");

// A wave: "auto", or a plain decimal that fits 32 bits and is not 0, with the errors of those checks.
const CLI::Validator kWaveValue(
    [](std::string& value) -> std::string {
      // Accepted before the numeric check and left unchanged, so that wave_text still reads "auto"
      // once parsing is over.
      if (value == kWaveAuto) return std::string();
      // This call also rewrites the value in place: "016384" becomes "16384". The later conversion
      // would otherwise take the leading 0 as octal.
      std::string error = decimal<std::uint32_t>()(value);
      return error.empty() ? kNonZero(value) : error;
    },
    "", "wave");

// The seconds of a bench: a plain decimal, 1 to an hour.
const CLI::Validator kBenchSeconds(
    [](std::string& value) -> std::string {
      // The length limit keeps std::stoul below from throwing on a huge number. It counts
      // characters, not magnitude: "0060" passes as 60, while "00060" is refused.
      const bool plain =
          !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
      if (!plain || std::stoul(value) < 1 || std::stoul(value) > 3600)
        return "expected whole seconds from 1 to 3600, got '" + value + "'";
      return std::string();
    },
    "", "bench seconds");

// --kernel: "all", or a plain decimal kernel number of at most three digits.
const CLI::Validator kKernelArgument(
    [](std::string& value) -> std::string {
      if (value == "all") return std::string();
      // Three digits at most means that the std::stoul in build_run_config cannot fail and its
      // result fits an int32. Leading zeros pass: "007" is later read as kernel 7.
      const bool plain =
          !value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos;
      return plain ? std::string() : "expected a kernel number or 'all', got '" + value + "'";
    },
    "", "kernel");

// A separate argument that begins with '-' is an option, never the value of the option before it;
// only the attached form (--tpb=-1) carries such a value. CLI11 alone takes the next argument
// whatever it is, so this walks the arguments as its parser does and throws the error CLI11
// gives for an option at the end of the line without its value.
void require_separate_values(const CLI::App& app, int argc, const char* const* argv) {
  // Each turn handles one argument that may be an option and steps over the values it takes, so
  // that a value is not itself examined as an option. Unknown names are passed over here and left
  // for app.parse to report.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return;  // the rest are positionals
    std::string name, value, rest;
    const CLI::Option* option = nullptr;
    // "--tpb=64" splits into name "tpb" and value "64", "--tpb" into the name and an empty value.
    // The short form works alike, with whatever follows the letter in `rest`.
    if (CLI::detail::split_long(arg, name, value)) {
      option = app.get_option_no_throw("--" + name);
    } else if (CLI::detail::split_short(arg, name, rest)) {
      option = app.get_option_no_throw("-" + name);
    }
    // CLI11 reads an empty attached value (--worker=) as no value and takes the next argument.
    if (option == nullptr || !value.empty() || !rest.empty()) continue;
    // The number of values the option cannot do without: 1 for --tpb, 0 for a flag and for
    // --bench, whose seconds may be left out. The parentheses around std::min keep a macro named
    // min from expanding.
    const int wanted = (std::min)(option->get_type_size_min(), option->get_items_expected_min());
    for (int taken = 0; taken < wanted && i + 1 < argc; ++taken) {
      // For "--tpb -1" the next argument starts with '-', so this throws. An empty argument has
      // '\0' here and counts as a value. If the arguments run out, the loop just ends and
      // app.parse reports the missing value.
      if (argv[i + 1][0] == '-')
        throw CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), wanted, option->get_type_name());
      ++i;
    }
  }
}

// " (did you mean --temp-max?)" for each argument that looks like a mistyped long option.
std::string suggestions(const CLI::App& app, int argc, const char* const* argv) {
  // The candidates carry their dashes because they are compared with whole arguments. get_lnames
  // gives the names without them, so they are added below.
  std::vector<std::string> known{"--help", "--version"};
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
  // One hint is appended per matching argument, in command-line order. The result is empty when
  // nothing resembles a known option, so the caller can append it unconditionally.
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (!arg.starts_with("--")) continue;
    // Only the part before '=' is quoted: "--tmp-max=70" is shown as --tmp-max. Without a '=' find
    // returns npos and substr keeps the whole argument.
    if (const auto meant = closest_option(arg, known))
      text += " (did you mean " + *meant + " for " + printable(arg.substr(0, arg.find('='))) + "?)";
  }
  return text;
}

// --help in groups, the options of each in the order they were made; the descriptions this
// program wrote itself wrapped to fit 80 columns, those of the original options as they stand.
void arrange_help(CLI::App& app) {
  struct Group {
    const char* name;
    std::vector<const char*> options;
  };
  // An option missing from this table stays in CLI11's default group and its description is not
  // wrapped, so a new option needs an entry here. The order of names within a group does not
  // affect the help, which follows the order of registration.
  const Group groups[] = {
      {"Pool and identity", {"--node", "--pool-url", "--address", "--worker", "--poll-secs"}},
      {"Device and tuning", {"--wave", "--tpb", "--gpu-index", "--kernel"}},
      {"Safety", {"--temp-max", "--temp-resume", "--verify-results"}},
      {"Monitoring", {"--api-bind", "--api-token", "--api-token-file", "--summary-secs", "--line-prefix"}},
      {"Modes", {"--responsive", "--self-test", "--bench"}},
  };
  constexpr std::string_view kOriginal[] = {"--node", "--pool-url", "--address",   "--worker",  "--poll-secs",
                                            "--wave", "--tpb",      "--gpu-index", "--temp-max"};
  // Names take 30 columns, which leaves 80 - 30 = 50 for the wrapped descriptions. Both uses must
  // share this constant or the text no longer fits the width.
  constexpr std::size_t kNameColumn = 30;
  app.get_formatter()->column_width(kNameColumn);
  for (const Group& group : groups)
    for (const char* name : group.options) {
      // get_option throws when no option has the name. The caller runs this outside its try block,
      // so each name in the table must be registered before arrange_help is called.
      CLI::Option* option = app.get_option(name);
      option->group(group.name);
      // The elements of kOriginal are string_views, so std::find compares the texts and not the
      // pointers.
      if (std::find(std::begin(kOriginal), std::end(kOriginal), name) == std::end(kOriginal))
        option->description(wrap_words(option->get_description(), 80 - kNameColumn));
    }
}

// Takes its argument by value and shortens that copy. An empty text, or one of line feeds alone,
// comes back empty.
std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Works in three stages: register the options, parse with the checks that belong to CLI11's error
// path, then copy the optional values and check the API options. Callers must test `line` and not
// exit_status, because help and version also end with status 0. Usage errors give 2.
ParseOutcome parse_command_line(int argc, const char* const* argv, Console& console) {
  // Several options write straight into these members, and capture_default_str reads their initial
  // values for the help. The object must therefore outlive the parse and is moved out only at the
  // end.
  CommandLine line;
  CLI::App app{"GPU (CUDA) getwork miner for corvane", std::string(kProgramName)};
  // Applies to options created after this call, so it must stay ahead of them. With Throw, giving
  // --tpb twice is a usage error instead of one value silently winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // CLI11 starts with one flag for both -h and --help. Redefining it as -h alone frees the name
  // --help for the next call, so the two calls cannot change places.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion), "Print version");

  // Options whose absence matters are parsed into locals and copied into the optionals of
  // CommandLine afterwards, only if they were given. An empty value that was given thus stays
  // distinct from an option left out.
  std::string node, pool_url, address;
  std::uint32_t gpu_index = 0;
  CLI::Option* node_opt =
      app.add_option("--node", node,
                     "Base URL of the central node for SOLO/direct mining. Mutually exclusive with --pool-url")
          ->type_name("NODE");
  CLI::Option* pool_opt =
      app.add_option("--pool-url", pool_url,
                     "Base URL of the HALDEN pool. When set, the miner uses the pool protocol and requires "
                     "--address. The build only accepts the official pool")
          ->type_name("POOL_URL");
  CLI::Option* address_opt =
      app.add_option("--address", address,
                     "Payout address (64-hex = 32 bytes) to mine to via the pool. The pool watermarks the coinbase "
                     "with this address; the pool credits THIS address")
          ->type_name("ADDRESS");
  app.add_option("--worker", line.worker, "Worker name (for logs / pool aggregation)")
      ->type_name("WORKER")
      ->capture_default_str();
  app.add_option("--poll-secs", line.poll_secs, "How often (seconds) to re-poll /api/work to detect a new tip")
      ->type_name("POLL_SECS")
      ->transform(decimal<std::uint64_t>())
      ->capture_default_str();
  // Held as text because the option takes either a number or "auto". It starts from the numeric
  // default, so the help shows 16384.
  std::string wave_text = std::to_string(line.wave);
  CLI::Option* wave_opt = app.add_option("--wave", wave_text, std::string(kWaveShortHelp))
                              ->type_name("WAVE")
                              ->transform(kWaveValue)
                              ->capture_default_str();
  // decimal() is attached with transform and not check, because CLI11 keeps a validator's
  // rewriting of the value only for a transform. "010" therefore reaches the conversion as "10".
  app.add_option("--tpb", line.tpb, "CUDA threads per block")
      ->type_name("TPB")
      ->transform(decimal<std::int32_t>())
      ->capture_default_str();
  CLI::Option* gpu_opt =
      app.add_option("--gpu-index", gpu_index,
                     "Pin to ONE physical GPU (sets which card the thermal guard reads; grinding is pinned via "
                     "CUDA_VISIBLE_DEVICES). If OMITTED and the host has several GPUs, the miner auto-launches one "
                     "instance per GPU (uses ALL cards)")
          ->type_name("GPU_INDEX")
          ->transform(decimal<std::uint32_t>());
  app.add_option("--temp-max", line.temp_max,
                 "Thermal cutoff: if GPU temp (C) >= this, stop grinding and exit. 0 = DISABLED (the public default "
                 "\u2014 external miners manage their own cooling). Our fleet systemd units pass --temp-max 69 "
                 "explicitly to keep the guard")
      ->type_name("TEMP_MAX")
      ->transform(decimal<std::uint32_t>())
      ->capture_default_str();
  app.add_option("--temp-resume", line.temp_resume,
                 "Pause on heat instead of exiting: at --temp-max stop launching waves (the pool threads keep "
                 "running and the heartbeat reports 0), check every 2 s, and resume with fresh work once the GPU "
                 "is at or below this (C). Must be below --temp-max. 0 = off: --temp-max ends the run with 75")
      ->type_name("TEMP_RESUME")
      ->transform(decimal<std::uint32_t>())
      ->capture_default_str();
  app.add_flag("--verify-results", line.verify_results,
               "Recompute every share and block the GPU reports on a CPU thread, after it has been queued or "
               "sent (never delaying it); a mismatch prints a 'verify:' line on stderr");
  std::string kernel_text;
  // default_str only sets what the help displays. When the option is not given, line.kernel stays
  // empty and RunConfig keeps its own default. The validator is attached as a check, so the text
  // is kept exactly as typed.
  CLI::Option* kernel_opt =
      app.add_option("--kernel", kernel_text,
                     "Kernel variant every wave runs; all compute the same hashes with different instructions: 0 = "
                     "the default for the card (IMAD-balanced on compute capability 8.x such as the RTX 30 series, "
                     "plain elsewhere), 1 = plain (the compiler's choice of instructions), 2 = IMAD-balanced (part of "
                     "the integer work moved to the multiply-add pipe), 3 = imad7 (as 2, with the rotations by 7 "
                     "of one G step in 8 left on the integer ALU). With --self-test or --bench, 'all' runs "
                     "every variant of the build in turn. A number the build does not have stops the start-up with "
                     "status 1")
          ->type_name("N")
          ->default_str("0")
          ->check(kKernelArgument);
  std::string api_bind;
  CLI::Option* api_bind_opt =
      app.add_option(
             "--api-bind", api_bind,
             "Serve the read-only stats API on HOST:PORT (off by default): GET /metrics in the Prometheus "
             "text format, GET /summary as one JSON object and GET / as a status page for a browser (the "
             "cards' figures and their last hour, reloaded every 10 s), with the device rate, waves, shares and "
             "blocks by outcome, the accepted work, the pool-side hashrate with its 90% interval (hashes per "
             "second), temperature, thermal state, whether the pool answers, the card's name from nvidia-smi "
             "(not with --gpu-index), the card's power, clocks, fan, utilisation, throttle reasons and hashes "
             "per joule from the driver's libnvidia-ml.so.1 (when it loads) and uptime. The host must be "
             "given; any host but a loopback one "
             "(127.0.0.1, ::1, localhost) needs --api-token. With several GPUs the supervisor serves every "
             "card's figures, each labelled gpu, with its restarts and last exit status, and the rig's total; "
             "its instances run without it")
          ->type_name("HOST:PORT");
  CLI::Option* api_token_opt =
      app.add_option("--api-token", line.api_token,
                     "With --api-bind: every API request must carry 'Authorization: Bearer TOKEN' or HTTP Basic "
                     "with TOKEN as the password (any user name; a browser's login on the status page), or gets 401")
          ->type_name("TOKEN");
  std::string api_token_file;
  CLI::Option* api_token_file_opt =
      app.add_option("--api-token-file", api_token_file,
                     "With --api-bind: the --api-token read from the file PATH instead (not shown by ps), which "
                     "only its owner may read (mode 0600 or 0400; any other is refused)")
          ->type_name("PATH");
  app.add_option("--summary-secs", line.summary_secs,
                 "Every N seconds print one summary line (uptime, chains, shares, the share of results "
                 "lost, blocks, the pool-side hashrate with its 90% interval), and one line when the pool stops "
                 "answering and one when it answers again; a multi-GPU supervisor passes it on and prints one line per "
                 "instance it starts. 0 = off")
      ->type_name("N")
      ->transform(decimal<std::uint64_t>())
      ->capture_default_str();
  std::string line_prefix;
  CLI::Option* line_prefix_opt =
      app.add_option("--line-prefix", line_prefix,
                     "Start every line this instance prints with TEXT (off by default; may be empty). A multi-GPU "
                     "supervisor starts its own lines with TEXT and passes each instance TEXT followed by "
                     "'[gpu{i}] ', so that every line of a rig names its card")
          ->type_name("TEXT");

  app.add_flag(
      "--self-test", line.self_test,
      "Check the GPU and exit: on every kernel variant of the build, or only the one --kernel N names, grind "
      "the proof of work's 7 known answers on the counted wave that mines (a wave of one nonce each) and stop one "
      "wave by its abort flag in mid-chain; print one line per check and exit 0 when all match, 1 otherwise (a "
      "failed wave is a mismatch). Needs no pool or address and fetches, submits and mines nothing; of the "
      "other options only --tpb, --kernel and --gpu-index apply. Without --gpu-index on a multi-GPU host, every "
      "card is tested");
  app.add_flag("--responsive", line.responsive,
               "Keep the GPU fed: poll the work, read the temperature (every 2 s with --temp-max, otherwise for "
               "the hashrate lines) and send shares and blocks on threads of their own, so no wave waits for the "
               "host; a new tip (pushed or polled) or a dev-fee job's 4 s slice stops the wave in flight. Work "
               "polled at a new height is mined next without fetching it again; blocks go out before shares; on "
               "SIGINT or SIGTERM what is queued is sent for up to 5 s before the miner ends. The lines are those "
               "of the default mode");
  std::string bench_text;
  // expected(0, 1) makes the seconds optional, so "--bench --tpb 64" is valid: the bench takes no
  // value and --tpb is read as the next option.
  CLI::Option* bench_opt =
      app.add_option("--bench", bench_text,
                     "Measure the GPU and exit: after --wave auto's calibration with each kernel variant of the "
                     "build (or the one --kernel N names) and one discarded wave, grind each balanced wave (SMs x k "
                     "x --tpb, k = 1..8) and the --wave value on each variant in rounds that interleave them, at "
                     "least 5, against a target no hash can meet, all within SECONDS (1 to 3600, default 3): "
                     "full-length chains when they fit, else chains shortened to fit, which a line says. Print each "
                     "round with the SM clock and temperature nvidia-smi gives, one line per wave and kernel "
                     "(median, min and max chains/s, wave time), and the best with its margin over the runner-up "
                     "and what to pass (--kernel N --wave W). Needs no pool or address and fetches, submits and "
                     "mines nothing. Without --gpu-index on a multi-GPU host, every card is benched, each in its "
                     "own instance")
          ->type_name("[SECONDS]")
          ->expected(0, 1)
          ->check(kBenchSeconds);
  // Must follow the last registration, since it looks the options up by name.
  arrange_help(app);

  try {
    // Runs before app.parse, which would accept the next option as a value. It therefore also wins
    // over help: "--tpb --help" is a usage error with status 2. Being inside the try, its
    // exception is reported like CLI11's own.
    require_separate_values(app, argc, argv);
    app.parse(argc, argv);
    // With "auto" line.wave keeps its default and only the flag is set. Otherwise the text is
    // already a canonical decimal of at least 1, so the conversion cannot mistake it for octal.
    if (wave_text == kWaveAuto)
      line.wave_auto = true;
    else if (!CLI::detail::lexical_cast(wave_text, line.wave))  // the conversion a numeric option gets
      throw CLI::ConversionError(wave_opt->get_name(), {wave_text});
    // Tested first because a temp_max of 0 would also fail the next comparison, with the unhelpful
    // message "60 >= 0". For --temp-resume 60 the example in this message suggests --temp-max 70.
    if (line.temp_resume > 0 && line.temp_max == 0)
      throw CLI::ValidationError("--temp-resume", "needs --temp-max, the temperature to pause at (above " +
                                                      std::to_string(line.temp_resume) + "C), e.g. --temp-max " +
                                                      std::to_string(line.temp_resume + 10) + " --temp-resume " +
                                                      std::to_string(line.temp_resume));
    // Equal values are refused too: at 69 and 69 a card at 69C would meet the condition to pause
    // and the condition to resume at once.
    if (line.temp_resume > 0 && line.temp_resume >= line.temp_max)
      throw CLI::ValidationError("--temp-resume", "must be below --temp-max (" + std::to_string(line.temp_resume) +
                                                      " >= " + std::to_string(line.temp_max) + ")");
    // A bare --bench counts as given but leaves bench_text empty, which stands for 3 seconds. A
    // text that is present has passed kBenchSeconds, so std::stoul succeeds.
    if (bench_opt->count() > 0)
      line.bench_secs = bench_text.empty() ? 3u : static_cast<std::uint32_t>(std::stoul(bench_text));
  } catch (const CLI::CallForHelp&) {
    // The help and version exceptions derive from CLI::ParseError. Their handlers must stay above
    // the general one, or asking for help would print an error and return 2.
    console.out(without_trailing_newlines(app.help()));
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    // Both help forms call the same formatter; the long --wave text is what sets --help apart. It
    // is put in only now, so that -h stays short.
    wave_opt->description(std::string(kWaveShortHelp) + ".\n\n" + std::string(kWaveCalibration) + "\n\n" +
                          std::string(kWaveAutoHelp));
    console.out(without_trailing_newlines(app.help()));
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    console.out(e.what());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // suggestions walks the arguments afresh, so a hint can accompany any parse error and not just
    // one about an unknown option.
    console.err(std::string("error: ") + e.what() + suggestions(app, argc, argv) +
                "\n\nFor more information, try '-h'.");
    return {std::nullopt, 2};
  }

  // count() tells whether the option appeared, whatever its value. Reading the locals alone could
  // not tell an absent --gpu-index from --gpu-index 0.
  if (node_opt->count()) line.node = node;
  if (pool_opt->count()) line.pool_url = pool_url;
  if (address_opt->count()) line.address = address;
  if (gpu_opt->count()) line.gpu_index = gpu_index;
  if (kernel_opt->count()) line.kernel = kernel_text;
  if (api_bind_opt->count()) line.api_bind = api_bind;
  if (line_prefix_opt->count()) {
    // The prefix is accepted only if printable() leaves it unchanged. The message shows the
    // converted form, so the rejected characters do not reach the terminal.
    if (printable(line_prefix) != line_prefix) {
      console.err("error: --line-prefix must be printable text without control characters, got " +
                  printable(line_prefix) + "\n\nFor more information, try '-h'.");
      return {std::nullopt, 2};
    }
    line.line_prefix = line_prefix;
  }
  // Holds the first problem found; each later step runs only while it is empty. One error is
  // printed, and the token file is not opened when the combination of options is already wrong.
  std::string api_problem;
  if (api_token_file_opt->count() && api_token_opt->count())
    api_problem = "--api-token and --api-token-file are exclusive; give one of them";
  else if ((api_token_opt->count() || api_token_file_opt->count()) && !line.api_bind)
    api_problem =
        std::string(api_token_opt->count() ? "--api-token" : "--api-token-file") + " needs --api-bind HOST:PORT";
  else if (api_token_opt->count() && line.api_token.empty())
    api_problem = "--api-token must not be empty";
  // The token from the file goes into the same member as --api-token, so the code after this need
  // not know where it came from.
  if (api_problem.empty() && api_token_file_opt->count()) {
    if (auto token = read_api_token_file(api_token_file))
      line.api_token = std::move(token.value());
    else
      api_problem = token.error().message();
  }
  // Comes after the file has been read because the address and the token are checked together.
  if (api_problem.empty() && line.api_bind)
    if (auto checked = check_api_options(*line.api_bind, line.api_token); !checked)
      api_problem = checked.error().message();
  if (!api_problem.empty()) {
    console.err("error: " + api_problem + "\n\nFor more information, try '-h'.");
    return {std::nullopt, 2};
  }
  return {std::move(line), 0};
}

bool pool_host_allowed(std::string_view url, std::string_view official_host) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
  if (const std::size_t next = authority.find("://"); next != std::string_view::npos)
    authority = authority.substr(0, next);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, authority.find(':'));
  // An exact comparison, so a subdomain or a different letter case does not match.
  return host == official_host;
}

namespace {

// The address is trimmed for parsing only. Its text form is encoded again from the parsed bytes,
// so the banner shows those bytes and not what was typed. The URL is taken as it comes; checking
// it is the caller's part.
Result<PoolMode> pool_mode(std::string_view pool_base_url, const std::optional<std::string>& address) {
  if (!address) return Error("--pool-url requires --address <hex>");
  auto parsed = parse_address(trim_unicode_whitespace(*address));
  if (!parsed) return Error("--address invalid: " + parsed.error().message());
  return PoolMode{std::string(pool_base_url), *parsed, encode_hex(*parsed)};
}

}  // namespace

// Copies the plain values first, then checks in a fixed order: conflicting modes, kernel, the
// early return for device-only runs, then the work source. The order decides which error a user
// with several mistakes sees.
Result<RunConfig> build_run_config(const CommandLine& line, const BuildSettings& settings) {
  RunConfig config;
  config.worker = line.worker;
  config.node = line.node;
  config.pool_url = line.pool_url;
  config.address = line.address;
  config.poll_secs = line.poll_secs;
  // An interval of 0 is raised to 1 second here, while poll_secs keeps the value as given.
  config.poll_interval = line.poll_secs == 0 ? 1 : line.poll_secs;
  config.wave = line.wave;
  config.wave_auto = line.wave_auto;
  config.tpb = line.tpb;
  config.temp_max = line.temp_max;
  config.temp_resume = line.temp_resume;
  config.verify_results = line.verify_results;
  // An absent index and an explicit 0 both become 0, so code that must tell them apart has to read
  // gpu_index_given.
  config.gpu_index = line.gpu_index.value_or(0);
  config.gpu_index_given = line.gpu_index.has_value();
  config.self_test = line.self_test;
  config.responsive = line.responsive;
  // 0 stands for no bench, which is unambiguous because the parser accepts 1 to 3600.
  config.bench_secs = line.bench_secs.value_or(0);
  config.responsive = line.responsive;
  config.api_bind = line.api_bind;
  config.api_token = line.api_token;
  config.summary_secs = line.summary_secs;
  config.line_prefix = line.line_prefix;
  if (line.self_test && line.bench_secs) return Error("--self-test and --bench are exclusive; give one of them");
  // Done ahead of the device-only return, so the kernel choice also reaches a self-test or a
  // bench. Without --kernel the field keeps RunConfig's default.
  if (line.kernel) {
    if (*line.kernel == "all") {
      if (!line.self_test && !line.bench_secs)
        return Error("--kernel all applies to --self-test and --bench only; give one kernel number to mine with");
      config.kernel = RunConfig::kEveryKernel;
    } else {
      config.kernel = static_cast<std::int32_t>(std::stoul(*line.kernel));  // at most three digits
    }
  }
  // config.mode is not set on this path, and the pool options are not examined, even if they were
  // given.
  if (line.self_test || line.bench_secs) return config;  // grinds on the device alone

  if (settings.pool_locked) {
    if (!line.pool_url)
      return Error("pool-locked build \u2014 run with --pool-url <pool> --address <hex> (see the pool's connect page)");
    if (!pool_host_allowed(*line.pool_url, settings.official_pool_host)) return Error("pool not allowed by this build");
    auto mode = pool_mode("http://" + std::string(settings.official_pool_host) + ":8090", line.address);
    if (!mode) return mode.error();
    config.mode = std::move(mode.value());
    return config;
  }

  // Unlocked build: --node alone mines solo, --pool-url with --address mines on that pool.
  if (line.node && line.pool_url) return Error("--node and --pool-url are mutually exclusive; give one of them");
  if (!line.node && !line.pool_url)
    return Error("no work source \u2014 run with --node <url> (solo) or --pool-url <pool> --address <hex>");
  // Exactly one of the two is set by now, so a single test picks both the option name for the
  // message and the URL to check.
  const std::string option = line.node ? "--node" : "--pool-url";
  const std::string& url = line.node ? *line.node : *line.pool_url;
  if (!has_http_scheme(url))
    return Error(option + " must be an http:// or https:// URL, got " + printable(redact_url(url)));
  // Solo mode returns before the address is looked at, so an --address given beside --node is
  // stored but not validated.
  if (line.node) {
    config.mode = SoloMode{*line.node};
    return config;
  }
  auto mode = pool_mode(*line.pool_url, line.address);
  if (!mode) return mode.error();
  config.mode = std::move(mode.value());
  return config;
}

// The reverse of the parsing in build_run_config: 2 gives "2" and kEveryKernel gives "all". A
// number typed as "007" comes back as "7".
std::string kernel_argument(std::int32_t kernel) {
  return kernel == RunConfig::kEveryKernel ? std::string("all") : std::to_string(kernel);
}

// Expects a config whose mode is set: std::get throws if it holds neither PoolMode nor SoloMode.
// The worker name and the URL are user text and go through printable(), whereas address_text is
// hex this program encoded.
std::string banner(const RunConfig& config) {
  std::string line = std::string(kProgramName) + " worker=" + printable(config.worker);
  if (const auto* pool = std::get_if<PoolMode>(&config.mode))
    line += " POOL url=" + printable(redact_url(pool->pool_base_url)) + " address=" + pool->address_text;
  else
    line += " SOLO node=" + printable(redact_url(std::get<SoloMode>(config.mode).node_base_url));
  // Prints config.wave as it stands at the time of the call. After --wave auto build_run_config
  // leaves the default there, so the chosen size must be stored before this runs.
  line += " wave=" + std::to_string(config.wave) + " tpb=" + std::to_string(config.tpb) +
          " temp_max=" + std::to_string(config.temp_max) + "C iters=" + std::to_string(POW_ITERS);
  return line;
}

}  // namespace miner
