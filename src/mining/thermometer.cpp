/*
 * Reads the temperature once and tells the events, with no value after a failure.
 */
#include "mining/thermometer.h"

namespace miner {

TemperatureReading Thermometer::read() {
  TemperatureReading reading = read_gpu_temperature(commands_, gpu_index_);
  events_.temperature_read(reading.celsius);
  return reading;
}

}  // namespace miner
