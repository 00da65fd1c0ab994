# Cross-compiles the detector code without the window for Windows, against
# this machine's libmodbus headers; any error or warning fails.
#   cmake -DCXX=<mingw g++> -DSOURCE_DIR=<repo> -DOUT_DIR=<dir> -DMODBUS_INCLUDE=<dir> -P ...
if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "MinGW-w64 C++ compiler not found (Debian package g++-mingw-w64-x86-64)")
endif()
# Only the library's own headers, not the rest of the system's include tree.
file(MAKE_DIRECTORY "${OUT_DIR}/include")
file(COPY "${MODBUS_INCLUDE}/modbus" DESTINATION "${OUT_DIR}/include")
foreach(src CommandTexts ControlWords ErrorTexts StateDecoding ModbusRequest LineGuard_windows)
  execute_process(
    COMMAND "${CXX}" -std=c++17 -Wall -Wextra -Werror -I "${SOURCE_DIR}" -I "${OUT_DIR}/include"
      -c "${SOURCE_DIR}/detector/${src}.cpp" -o "${OUT_DIR}/${src}.o"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "detector/${src}.cpp does not compile for Windows")
  endif()
endforeach()
message(STATUS "The detector code compiles for Windows")
