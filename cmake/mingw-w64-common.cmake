# Cross-building for Windows with Debian's MinGW-w64, in its POSIX thread
# variant (std::thread and std::mutex need it); included by
# mingw-w64-x86_64.cmake and mingw-w64-i686.cmake once they have set
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

set(ULMAR_MINGW_HOST ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${ULMAR_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULMAR_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ULMAR_MINGW_HOST}-windres)

# The libraries built for Windows (ULMAR_WIN_PREFIXES) are searched beside
# the cross compiler's own tree, and never the build machine's.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ULMAR_WIN_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${ULMAR_MINGW_HOST} ${ULMAR_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
