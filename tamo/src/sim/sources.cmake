# Sources of tamo/src/sim, relative to tamo/.
list(APPEND TAMO_SIM_SOURCES
  src/sim/sim_layout.cpp
  src/sim/station_registry.cpp)
