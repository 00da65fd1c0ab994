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
