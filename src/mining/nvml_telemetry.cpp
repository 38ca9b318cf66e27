/*
 * Reads a card's power, clocks, fan, load and identity through NVIDIA's management library, loaded
 * at run time so that the program starts without it. Opening resolves the functions into a table
 * and initialises the library; the object then owns the handle until its destructor shuts the
 * library down and unloads it. A reading asks for each value on its own, so one that can't be had
 * leaves the others intact, and only the first failure is reported.
 */
#include "mining/nvml_telemetry.h"

#include <dlfcn.h>

#include <array>
#include <cstring>

namespace miner {
namespace {

// The library's C interface, as far as it is used here: every call returns a status, 0 for success.
using nvmlReturn_t = int;
constexpr nvmlReturn_t NVML_SUCCESS = 0;
// Left incomplete: the library hands out pointers to it, which are only passed back.
struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;
using nvmlClockType_t = int;
constexpr nvmlClockType_t NVML_CLOCK_SM = 1;
constexpr nvmlClockType_t NVML_CLOCK_MEM = 2;
// The library writes into this struct through a pointer, so the order and types of its fields must
// match the library's own.
struct nvmlUtilization_t {
  unsigned int gpu;     // percent of the time a kernel ran
  unsigned int memory;  // percent of the time memory was read or written
};
constexpr unsigned kNameBuffer = 96;  // NVML_DEVICE_NAME_V2_BUFFER_SIZE
constexpr unsigned kUuidBuffer = 96;  // NVML_DEVICE_UUID_V2_BUFFER_SIZE

// The reasons of the throttle mask, by bit.
constexpr std::array<const char*, 9> kThrottleNames = {
    "gpu_idle",
    "applications_clocks_setting",
    "sw_power_cap",
    "hw_slowdown",
    "sync_boost",
    "sw_thermal_slowdown",
    "hw_thermal_slowdown",
    "hw_power_brake_slowdown",
    "display_clock_setting",
};

template <typename F>
F symbol(void* handle, const char* name) {
  // dlsym gives null for a name the library lacks. The cast is unchecked, so the field type that F
  // is taken from must match the C function's signature.
  return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

// The first three pointers are never null once open succeeds. The others may be, and must be
// checked before a call.
struct NvmlLibrary::Api {
  nvmlReturn_t (*init)();
  nvmlReturn_t (*shutdown)();
  nvmlReturn_t (*handle_by_index)(unsigned int, nvmlDevice_t*);
  nvmlReturn_t (*power_usage)(nvmlDevice_t, unsigned int*);                  // milliwatts
  nvmlReturn_t (*enforced_power_limit)(nvmlDevice_t, unsigned int*);         // milliwatts
  nvmlReturn_t (*clock_info)(nvmlDevice_t, nvmlClockType_t, unsigned int*);  // MHz
  nvmlReturn_t (*fan_speed)(nvmlDevice_t, unsigned int*);                    // percent
  nvmlReturn_t (*utilization)(nvmlDevice_t, nvmlUtilization_t*);
  nvmlReturn_t (*throttle_reasons)(nvmlDevice_t, unsigned long long*);
  nvmlReturn_t (*name)(nvmlDevice_t, char*, unsigned int);
  nvmlReturn_t (*uuid)(nvmlDevice_t, char*, unsigned int);
  const char* (*error_string)(nvmlReturn_t);

  // "nvmlDeviceGetFanSpeed: Not Supported (error 3)", or without the library's text "...: error 3".
  std::string failed(const char* call, nvmlReturn_t status) const {
    const char* text = error_string != nullptr ? error_string(status) : nullptr;
    const std::string code = "error " + std::to_string(status);
    return std::string(call) + ": " + (text != nullptr ? std::string(text) + " (" + code + ")" : code);
  }
};

// Lists the set bits from the lowest up; a bit past the table is named by its number. A mask of
// 0x204 has bits 2 and 9 set and gives "sw_power_cap" and "bit_9"; a mask of 0 gives an empty
// list.
std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (unsigned bit = 0; bit < 64; ++bit) {
    if ((mask & (std::uint64_t{1} << bit)) == 0) continue;
    names.push_back(bit < kThrottleNames.size() ? kThrottleNames[bit] : "bit_" + std::to_string(bit));
  }
  return names;
}

Result<std::unique_ptr<NvmlLibrary>> NvmlLibrary::open(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error(why != nullptr ? why : "cannot load " + file);
  }
  auto api = std::make_unique<Api>();
  api->init = symbol<decltype(api->init)>(handle, "nvmlInit_v2");
  api->shutdown = symbol<decltype(api->shutdown)>(handle, "nvmlShutdown");
  api->handle_by_index = symbol<decltype(api->handle_by_index)>(handle, "nvmlDeviceGetHandleByIndex_v2");
  // Names the first of the three required functions that wasn't found. Without them no device
  // could be reached or the library closed properly.
  const char* missing = !api->init              ? "nvmlInit_v2"
                        : !api->shutdown        ? "nvmlShutdown"
                        : !api->handle_by_index ? "nvmlDeviceGetHandleByIndex_v2"
                                                : nullptr;
  if (missing != nullptr) {
    dlclose(handle);
    return Error(file + " has no " + missing);
  }
  // From here on a missing function is no error: its pointer stays null and each reading reports
  // the gap.
  api->power_usage = symbol<decltype(api->power_usage)>(handle, "nvmlDeviceGetPowerUsage");
  api->enforced_power_limit = symbol<decltype(api->enforced_power_limit)>(handle, "nvmlDeviceGetEnforcedPowerLimit");
  api->clock_info = symbol<decltype(api->clock_info)>(handle, "nvmlDeviceGetClockInfo");
  api->fan_speed = symbol<decltype(api->fan_speed)>(handle, "nvmlDeviceGetFanSpeed");
  api->utilization = symbol<decltype(api->utilization)>(handle, "nvmlDeviceGetUtilizationRates");
  api->throttle_reasons = symbol<decltype(api->throttle_reasons)>(handle, "nvmlDeviceGetCurrentClocksThrottleReasons");
  api->name = symbol<decltype(api->name)>(handle, "nvmlDeviceGetName");
  api->uuid = symbol<decltype(api->uuid)>(handle, "nvmlDeviceGetUUID");
  api->error_string = symbol<decltype(api->error_string)>(handle, "nvmlErrorString");
  // Must succeed before any device call. On failure the library is unloaded without a shutdown, as
  // it was never initialised.
  if (const nvmlReturn_t status = api->init(); status != NVML_SUCCESS) {
    // The text is built before dlclose because error_string is code inside the library.
    std::string why = api->failed("nvmlInit_v2", status);
    dlclose(handle);
    return Error(std::move(why));
  }
  return std::unique_ptr<NvmlLibrary>(new NvmlLibrary(handle, std::move(api)));
}

NvmlLibrary::NvmlLibrary(void* handle, std::unique_ptr<Api> api) : handle_(handle), api_(std::move(api)) {}

NvmlLibrary::~NvmlLibrary() {
  // Shutdown is a function of the library, so it has to run before the unload.
  api_->shutdown();
  dlclose(handle_);
}

NvmlLibrary::Reading NvmlLibrary::read(std::uint32_t index) const {
  Reading r;
  const Api& api = *api_;
  // Records the first failure: a call the library lacks, or one that returned an error.
  auto ok = [&](const char* call, bool present, auto&& invoke) {
    // Tested before invoke runs, so a null function pointer is never called.
    if (!present) {
      if (!r.failure) r.failure = std::string("no ") + call;
      return false;
    }
    const nvmlReturn_t status = invoke();
    if (status == NVML_SUCCESS) return true;
    if (!r.failure) r.failure = api.failed(call, status);
    return false;
  };
  nvmlDevice_t device = nullptr;
  // Every later call needs this device handle, so a failure here returns a reading with nothing
  // but the failure in it.
  if (!ok("nvmlDeviceGetHandleByIndex_v2", true, [&] { return api.handle_by_index(index, &device); })) return r;
  CardTelemetry& t = r.telemetry;
  // Shared by the calls below; it is copied out only after a success, so an old value never passes
  // for another field's. Power comes in milliwatts: 215500 becomes 215.5 W.
  unsigned int value = 0;
  if (ok("nvmlDeviceGetPowerUsage", api.power_usage, [&] { return api.power_usage(device, &value); }))
    t.power_watts = value / 1000.0;
  if (ok("nvmlDeviceGetEnforcedPowerLimit", api.enforced_power_limit,
         [&] { return api.enforced_power_limit(device, &value); }))
    t.power_limit_watts = value / 1000.0;
  if (ok("nvmlDeviceGetClockInfo", api.clock_info, [&] { return api.clock_info(device, NVML_CLOCK_SM, &value); }))
    t.sm_clock_mhz = value;
  // The same function as for the SM clock; only the clock type differs, so a library without it
  // leaves both clocks unset.
  if (ok("nvmlDeviceGetClockInfo", api.clock_info, [&] { return api.clock_info(device, NVML_CLOCK_MEM, &value); }))
    t.memory_clock_mhz = value;
  if (ok("nvmlDeviceGetFanSpeed", api.fan_speed, [&] { return api.fan_speed(device, &value); })) t.fan_percent = value;
  nvmlUtilization_t load{};
  if (ok("nvmlDeviceGetUtilizationRates", api.utilization, [&] { return api.utilization(device, &load); }))
    t.utilization_percent = load.gpu;
  unsigned long long reasons = 0;
  if (ok("nvmlDeviceGetCurrentClocksThrottleReasons", api.throttle_reasons,
         [&] { return api.throttle_reasons(device, &reasons); }))
    t.throttle_reasons = reasons;
  // Zeroed, and measured with strnlen, so the text ends at the buffer's edge even if no terminator
  // was written.
  std::array<char, kNameBuffer> name{};
  if (ok("nvmlDeviceGetName", api.name, [&] { return api.name(device, name.data(), kNameBuffer); }))
    t.name.assign(name.data(), strnlen(name.data(), name.size()));
  std::array<char, kUuidBuffer> uuid{};
  if (ok("nvmlDeviceGetUUID", api.uuid, [&] { return api.uuid(device, uuid.data(), kUuidBuffer); }))
    t.uuid.assign(uuid.data(), strnlen(uuid.data(), uuid.size()));
  return r;
}

}  // namespace miner
