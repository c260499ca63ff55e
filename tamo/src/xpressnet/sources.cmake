# Sources of tamo/src/xpressnet, relative to tamo/.
list(APPEND TAMO_XPRESSNET_SOURCES
  src/xpressnet/xpressnet_driver.cpp
  src/xpressnet/xpressnet_messages.cpp
  src/xpressnet/xpressnet_protocol.cpp
  src/xpressnet/xpressnet_station.cpp)
