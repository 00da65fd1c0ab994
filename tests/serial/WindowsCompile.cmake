# Cross-compiles the Windows serial layer with the common part and links it
# into a small program; any error or warning fails.
#   cmake -DCXX=<mingw g++> -DSOURCE_DIR=<repo> -DOUT_DIR=<dir> -P WindowsCompile.cmake
if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "MinGW-w64 C++ compiler not found (Debian package g++-mingw-w64-x86-64)")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
set(sources
  serial/SerialGate_windows.cpp
  serial/SerialGate.cpp
  serial/LinkSettings.cpp
  tests/serial/WindowsLinkCheck.cpp)
set(objects)
foreach(src ${sources})
  get_filename_component(name "${src}" NAME_WE)
  set(obj "${OUT_DIR}/${name}.o")
  execute_process(
    COMMAND "${CXX}" -std=c++17 -Wall -Wextra -Werror -I "${SOURCE_DIR}" -c "${SOURCE_DIR}/${src}" -o "${obj}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${src} does not compile for Windows")
  endif()
  list(APPEND objects "${obj}")
endforeach()
execute_process(
  COMMAND "${CXX}" ${objects} -static -lwinspool -o "${OUT_DIR}/serial_check.exe"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Windows serial layer does not link")
endif()
message(STATUS "Windows serial layer compiles and links")
