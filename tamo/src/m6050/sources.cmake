# Sources of tamo/src/m6050, relative to tamo/.
list(APPEND TAMO_M6050_SOURCES
  src/m6050/m6050_driver.cpp
  src/m6050/m6050_messages.cpp
  src/m6050/m6050_protocol.cpp
  src/m6050/m6050_station.cpp)
