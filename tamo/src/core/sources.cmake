# Sources of tamo/src/core, relative to tamo/.
list(APPEND TAMO_CORE_SOURCES src/core/placeholder.cpp)
