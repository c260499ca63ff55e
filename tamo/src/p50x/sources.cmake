# Sources of tamo/src/p50x, relative to tamo/.
list(APPEND TAMO_P50X_SOURCES
  src/p50x/p50x_driver.cpp
  src/p50x/p50x_messages.cpp
  src/p50x/p50x_station.cpp)
