# Sources of tamo/src/loconet, relative to tamo/.
list(APPEND TAMO_LOCONET_SOURCES
  src/loconet/loconet_driver.cpp
  src/loconet/loconet_messages.cpp
  src/loconet/loconet_station.cpp)
