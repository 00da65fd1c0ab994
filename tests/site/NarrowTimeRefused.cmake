# Where time_t is 32 bits (the 32-bit Windows build), a time_t handed to the
# functions that print a moment's local time fails to compile, since its
# moment is cut to January 2038 already; the seconds of WallSeconds compile.
#   cmake -DCXX=<i686 MinGW-w64 g++> -DSOURCE_DIR=<repo> -DOUT_DIR=<dir>
#         -P NarrowTimeRefused.cmake
if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "32-bit MinGW-w64 C++ compiler not found (Debian package g++-mingw-w64-i686-posix)")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
set(head "#include \"site/Commission.h\"\n#include \"site/LocalTime.h\"\n")
file(WRITE "${OUT_DIR}/wide.cpp" "${head}"
  "std::string A(long long s) { long o; LocalTimeAndOffset(s, o); return Iso8601(s); }\n")
file(WRITE "${OUT_DIR}/narrow_local.cpp" "${head}"
  "std::tm A(std::time_t t) { long o; return LocalTimeAndOffset(t, o); }\n")
file(WRITE "${OUT_DIR}/narrow_log.cpp" "${head}"
  "std::string A(std::time_t t) { return Iso8601(t); }\n")
foreach(name wide narrow_local narrow_log)
  execute_process(
    COMMAND "${CXX}" -std=c++17 -Wall -Wextra -Werror -I "${SOURCE_DIR}" -fsyntax-only
      "${OUT_DIR}/${name}.cpp"
    RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(name STREQUAL "wide" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the seconds of WallSeconds do not compile:\n${out}")
  elseif(NOT name STREQUAL "wide" AND (rc EQUAL 0 OR NOT out MATCHES "deleted function"))
    message(FATAL_ERROR "${name}.cpp: a 32-bit time_t is not refused:\n${out}")
  endif()
endforeach()
message(STATUS "a 32-bit time_t is refused, 64-bit seconds are taken")
