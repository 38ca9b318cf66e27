# Chooses the device the executable links: the CUDA module where a CUDA compiler exists,
# otherwise the host stand-in.
include(CheckLanguage)
check_language(CUDA)
if(CMAKE_CUDA_COMPILER)
  set(_miner_default_device cuda)
else()
  set(_miner_default_device cpu)
endif()
set(MINER_DEVICE "${_miner_default_device}" CACHE STRING "Device the executable links: cuda or cpu")
set_property(CACHE MINER_DEVICE PROPERTY STRINGS cuda cpu)
if(NOT MINER_DEVICE MATCHES "^(cuda|cpu)$")
  message(FATAL_ERROR "MINER_DEVICE must be cuda or cpu, got '${MINER_DEVICE}'")
endif()
if(MINER_DEVICE STREQUAL "cuda")
  if(NOT CMAKE_CUDA_COMPILER)
    message(FATAL_ERROR "MINER_DEVICE=cuda needs a CUDA compiler (nvcc); none was found")
  endif()
  # The release architectures unless the user chose others (-DCMAKE_CUDA_ARCHITECTURES or the
  # CUDAARCHS environment variable). Decided before enable_language(CUDA), which would otherwise
  # fill the cache with the compiler's default.
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES AND "$ENV{CUDAARCHS}" STREQUAL "")
    set(CMAKE_CUDA_ARCHITECTURES "86-real;120-real;120-virtual")
  endif()
  set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  # The build checks recompile grind.cu with the exact flags of the build to read ptxas's report.
  set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
endif()
