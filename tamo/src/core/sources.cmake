# Sources of tamo/src/core, relative to tamo/.
list(APPEND TAMO_CORE_SOURCES
  src/core/change_signal.cpp
  src/core/channel.cpp
  src/core/clock.cpp
  src/core/device_names.cpp
  src/core/driver_registry.cpp
  src/core/published_image.cpp
  src/core/serial_line.cpp
  src/core/serial_rate.cpp
  src/core/sim_transport.cpp
  src/core/station_runner.cpp
  src/core/tamo_api.cpp
  src/core/transport.cpp)
