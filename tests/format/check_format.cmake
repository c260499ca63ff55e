cmake_minimum_required(VERSION 3.22)
# Fails when a C++ source of the tree is not as clang-format and .clang-format would write it.
# Every source is checked; hand-aligned tables are fenced with "// clang-format off" and
# "// clang-format on".
# Run as: cmake -DCLANG_FORMAT=<program> -DSOURCE_ROOT=<tree> -P check_format.cmake
if(NOT CLANG_FORMAT OR NOT EXISTS "${CLANG_FORMAT}")
  message(FATAL_ERROR "clang-format is not installed; the format check needs it")
endif()

set(folders src tamo tests tools fuzz bench)
set(sources)
foreach(folder ${folders})
  file(GLOB_RECURSE found RELATIVE ${SOURCE_ROOT}
       ${SOURCE_ROOT}/${folder}/*.cpp ${SOURCE_ROOT}/${folder}/*.h)
  list(APPEND sources ${found})
endforeach()

list(SORT sources)

execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
                WORKING_DIRECTORY ${SOURCE_ROOT}
                RESULT_VARIABLE result)
list(LENGTH sources checked)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clang-format: some of the ${checked} sources need formatting (run clang-format -i on them)")
endif()
message(STATUS "clang-format: ${checked} sources as .clang-format writes them")
