# Cross-compiles sources for Windows with the MinGW-w64 compiler; any error or
# warning fails. With LINK set, the objects are also linked into a program
# with those libraries.
#   cmake -DCXX=<mingw g++> -DSOURCE_DIR=<repo> -DOUT_DIR=<dir>
#         -DSOURCES=<a.cpp,b.cpp,...> [-DMODBUS_INCLUDE=<dir>] [-DJSON_INCLUDE=<dir>]
#         [-DSQLITE_INCLUDE=<dir>]
#         [-DLINK=<-lx,...>]
#         -P WindowsCompile.cmake
if(NOT CXX OR NOT EXISTS "${CXX}")
  message(FATAL_ERROR "MinGW-w64 C++ compiler not found (Debian package g++-mingw-w64-x86-64)")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
set(includes -I "${SOURCE_DIR}")
# Only the libraries' own headers, not the rest of the system's include tree.
file(MAKE_DIRECTORY "${OUT_DIR}/include")
if(MODBUS_INCLUDE)
  file(COPY "${MODBUS_INCLUDE}/modbus" DESTINATION "${OUT_DIR}/include")
endif()
if(JSON_INCLUDE)
  file(COPY "${JSON_INCLUDE}/nlohmann" DESTINATION "${OUT_DIR}/include")
endif()
if(SQLITE_INCLUDE)
  file(COPY "${SQLITE_INCLUDE}/sqlite3.h" DESTINATION "${OUT_DIR}/include")
endif()
if(MODBUS_INCLUDE OR JSON_INCLUDE OR SQLITE_INCLUDE)
  list(APPEND includes -I "${OUT_DIR}/include")
endif()
string(REPLACE "," ";" sources "${SOURCES}")
set(objects)
foreach(src ${sources})
  get_filename_component(name "${src}" NAME_WE)
  set(obj "${OUT_DIR}/${name}.o")
  execute_process(
    COMMAND "${CXX}" -std=c++17 -Wall -Wextra -Werror ${includes} -c "${SOURCE_DIR}/${src}" -o "${obj}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${src} does not compile for Windows")
  endif()
  list(APPEND objects "${obj}")
endforeach()
if(LINK)
  string(REPLACE "," ";" libs "${LINK}")
  execute_process(COMMAND "${CXX}" ${objects} -static ${libs} -o "${OUT_DIR}/check.exe"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the objects do not link for Windows")
  endif()
endif()
message(STATUS "${SOURCES} compile for Windows")
