cmake_minimum_required(VERSION 3.22)
# Fails when a C++ source of the tree is not as clang-format and .clang-format would write it.
# The files listed in EXCLUDED (one path a line, relative to SOURCE_ROOT, # for comments) are
# left out until they are reformatted; hand-aligned tables elsewhere are fenced with
# "// clang-format off" and "// clang-format on".
# Run as: cmake -DCLANG_FORMAT=<program> -DSOURCE_ROOT=<tree> -DEXCLUDED=<list> -P check_format.cmake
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

file(STRINGS ${EXCLUDED} excluded REGEX "^[^#]")
foreach(path ${excluded})
  if(NOT EXISTS ${SOURCE_ROOT}/${path})
    message(WARNING "${path} is listed in ${EXCLUDED} but no longer exists")
  endif()
endforeach()
list(REMOVE_ITEM sources ${excluded})
list(SORT sources)

execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
                WORKING_DIRECTORY ${SOURCE_ROOT}
                RESULT_VARIABLE result)
list(LENGTH sources checked)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clang-format: some of the ${checked} sources need formatting (run clang-format -i on them)")
endif()
message(STATUS "clang-format: ${checked} sources as .clang-format writes them")
