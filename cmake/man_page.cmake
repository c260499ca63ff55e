# Builds korvan.1 from its template: the protocols the library drives come from the built
# program's own "--version", so the page never names a protocol the library cannot drive.
#   cmake -DKORVAN=<program> -DIN=<template> -DOUT=<page> -DPROJECT_VERSION=<x.y> -P man_page.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=0 ${KORVAN} --version
  OUTPUT_VARIABLE version_text
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${KORVAN} --version failed: ${result}")
endif()
string(REGEX MATCH "drives: ([^\n]*)" found "${version_text}")
set(KORVAN_DRIVEN "${CMAKE_MATCH_1}")
if(KORVAN_DRIVEN STREQUAL "")
  set(KORVAN_DRIVEN "none")
endif()
# "U Intellibox" reads "U (Intellibox)" in the sentence of the page.
string(REGEX REPLACE "([A-Z]) ([^,]+)" "\\\\fB\\1\\\\fP (\\2)" KORVAN_DRIVEN "${KORVAN_DRIVEN}")
string(REPLACE "ä" "\\(:a" KORVAN_DRIVEN "${KORVAN_DRIVEN}")
configure_file(${IN} ${OUT} @ONLY)
