# The Windows programs: static (they need only system DLLs), stripped, and
# built for Windows XP (_WIN32_WINNT 0x0501), 32- and 64-bit. The POSIX
# thread library of Debian's MinGW-w64 imports GetTickCount64 (Vista), so
# scripts/build-windows.sh builds one for XP and passes its folder as
# ULMAR_WIN_THREAD_LIB: searched first, it is the one gcc's own -lpthread
# links. scripts/check-windows-imports.sh then checks every function the
# programs import against the exports of Windows XP SP3.
# (wxWidgets itself is built for the newest Windows, as it is meant to be: it
# looks up what came after XP at run time.)
set(ULMAR_WIN32_WINNT 0x0501)
add_compile_definitions(_WIN32_WINNT=${ULMAR_WIN32_WINNT} WINVER=${ULMAR_WIN32_WINNT})
set(ULMAR_WIN_THREAD_LIB "" CACHE PATH
  "Folder of the POSIX thread library built for Windows XP (libpthread.a)")
if(ULMAR_WIN_THREAD_LIB)
  add_link_options(-L${ULMAR_WIN_THREAD_LIB})
endif()
add_link_options(-static -s)
set(wxWidgets_USE_STATIC ON)

# nlohmann/json is header-only, so the Windows build uses Debian's headers
# (nlohmann-json3-dev): their folder alone, copied into the build tree,
# since /usr/include itself would put the build machine's C library before
# MinGW's.
find_path(ULMAR_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ULMAR_NLOHMANN_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
endif()
set(ULMAR_NLOHMANN_JSON_COPY ${PROJECT_BINARY_DIR}/nlohmann-json/include)
file(COPY ${ULMAR_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${ULMAR_NLOHMANN_JSON_COPY})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ULMAR_NLOHMANN_JSON_COPY})

# SQLite (the site file) is the static library scripts/build-windows.sh
# builds from Debian's source into its own prefix (ULMAR_WIN_PREFIXES): the
# top CMakeLists' find_package(SQLite3) finds its sqlite3.h and
# libsqlite3.a there, inside CMAKE_FIND_ROOT_PATH, and never the build
# machine's.
