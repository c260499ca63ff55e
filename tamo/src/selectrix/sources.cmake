# Sources of tamo/src/selectrix, relative to tamo/.
list(APPEND TAMO_SELECTRIX_SOURCES
  src/selectrix/selectrix_driver.cpp
  src/selectrix/selectrix_messages.cpp
  src/selectrix/selectrix_protocol.cpp
  src/selectrix/selectrix_station.cpp)
