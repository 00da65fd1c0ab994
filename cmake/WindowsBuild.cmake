# The Windows programs: static (they need only system DLLs), stripped, and
# built for the oldest Windows the toolchain's runtime still reaches: the
# POSIX thread library of MinGW-w64 imports GetTickCount64, so Windows Vista.
# scripts/build-windows.sh checks the programs' imports against it.
set(ULMAR_WIN32_WINNT 0x0600 CACHE STRING "_WIN32_WINNT of the Windows build")
add_compile_definitions(_WIN32_WINNT=${ULMAR_WIN32_WINNT} WINVER=${ULMAR_WIN32_WINNT})
add_link_options(-static -s)
set(wxWidgets_USE_STATIC ON)
