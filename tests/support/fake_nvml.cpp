// A stand-in for the driver's management library, built as libnvidia-ml.so.1 for the tests. Each
// call answers from the file FAKE_NVML_FILE names, read on every call, one "key value" a line:
//   init 0               the status nvmlInit_v2 returns (any call's key: its status; 0 when absent)
//   power_mw 150000      values: power_mw limit_mw sm_mhz mem_mhz fan gpu_util throttle name uuid,
//                        the same for every card; "cards 2" makes two cards (one unless it is given)
//   fail nvmlDeviceGetFanSpeed 3   that call returns status 3
// A value the file lacks makes its call return 3 (not supported). Built with FAKE_NVML_PARTIAL it
// exports only nvmlInit_v2, nvmlShutdown, nvmlDeviceGetHandleByIndex_v2 and nvmlDeviceGetPowerUsage
// (no nvmlErrorString either).
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr int kNotSupported = 3;

struct Answers {
  std::map<std::string, std::string> values;
  std::map<std::string, int> failures;
};

Answers answers() {
  Answers a;
  const char* path = std::getenv("FAKE_NVML_FILE");
  if (path == nullptr) return a;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "fail") {
      std::string call;
      int status = 0;
      if (words >> call >> status) a.failures[call] = status;
      continue;
    }
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (!key.empty()) a.values[key] = rest;
  }
  return a;
}

// The status of `call`; on success `out` gets the value of `key`.
int answer(const char* call, const char* key, std::string* out) {
  const Answers a = answers();
  if (const auto f = a.failures.find(call); f != a.failures.end()) return f->second;
  if (key == nullptr) return 0;
  const auto v = a.values.find(key);
  if (v == a.values.end()) return kNotSupported;
  *out = v->second;
  return 0;
}

int number(const char* call, const char* key, unsigned long long* out) {
  std::string text;
  const int status = answer(call, key, &text);
  if (status == 0) *out = std::strtoull(text.c_str(), nullptr, 0);
  return status;
}

int unsigned_number(const char* call, const char* key, unsigned int* out) {
  unsigned long long v = 0;
  const int status = number(call, key, &v);
  if (status == 0) *out = static_cast<unsigned int>(v);
  return status;
}

int text(const char* call, const char* key, char* out, unsigned int length) {
  std::string value;
  const int status = answer(call, key, &value);
  if (status != 0) return status;
  if (value.size() + 1 > length) return 7;  // insufficient size
  std::memcpy(out, value.c_str(), value.size() + 1);
  return 0;
}

int device_token;  // every card's handle

}  // namespace

extern "C" {

struct nvmlUtilization_t {
  unsigned int gpu;
  unsigned int memory;
};

__attribute__((visibility("default"))) int nvmlInit_v2() { return answer("nvmlInit_v2", nullptr, nullptr); }
__attribute__((visibility("default"))) int nvmlShutdown() { return 0; }
__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  const int status = answer("nvmlDeviceGetHandleByIndex_v2", nullptr, nullptr);
  if (status != 0) return status;
  std::string cards = "1";
  answer("cards", "cards", &cards);                                 // how many cards there are: 1 unless the file says
  if (index >= std::strtoul(cards.c_str(), nullptr, 10)) return 2;  // invalid argument
  *device = &device_token;
  return 0;
}
__attribute__((visibility("default"))) int nvmlDeviceGetPowerUsage(void*, unsigned int* mw) {
  return unsigned_number("nvmlDeviceGetPowerUsage", "power_mw", mw);
}

#ifndef FAKE_NVML_PARTIAL
__attribute__((visibility("default"))) const char* nvmlErrorString(int status) {
  static thread_local std::string text;
  text = "Fake Error " + std::to_string(status);
  return text.c_str();
}
__attribute__((visibility("default"))) int nvmlDeviceGetEnforcedPowerLimit(void*, unsigned int* mw) {
  return unsigned_number("nvmlDeviceGetEnforcedPowerLimit", "limit_mw", mw);
}
__attribute__((visibility("default"))) int nvmlDeviceGetClockInfo(void*, int type, unsigned int* mhz) {
  return unsigned_number("nvmlDeviceGetClockInfo", type == 1 ? "sm_mhz" : type == 2 ? "mem_mhz" : "other_mhz", mhz);
}
__attribute__((visibility("default"))) int nvmlDeviceGetFanSpeed(void*, unsigned int* percent) {
  return unsigned_number("nvmlDeviceGetFanSpeed", "fan", percent);
}
__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void*, nvmlUtilization_t* u) {
  unsigned int gpu = 0;
  const int status = unsigned_number("nvmlDeviceGetUtilizationRates", "gpu_util", &gpu);
  if (status == 0) *u = {gpu, 0};
  return status;
}
__attribute__((visibility("default"))) int nvmlDeviceGetCurrentClocksThrottleReasons(void*, unsigned long long* mask) {
  return number("nvmlDeviceGetCurrentClocksThrottleReasons", "throttle", mask);
}
__attribute__((visibility("default"))) int nvmlDeviceGetName(void*, char* name, unsigned int length) {
  return text("nvmlDeviceGetName", "name", name, length);
}
__attribute__((visibility("default"))) int nvmlDeviceGetUUID(void*, char* uuid, unsigned int length) {
  return text("nvmlDeviceGetUUID", "uuid", uuid, length);
}
#endif
}
