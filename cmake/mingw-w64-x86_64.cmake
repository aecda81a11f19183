# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
# The posix-thread compilers are named explicitly, so the machine's update-alternatives choice does not matter:
# std::thread and std::mutex need them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OLVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${OLVANE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${OLVANE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and the prefixes given in CMAKE_PREFIX_PATH only (Qt,
# SQLite and GoogleTest built for Windows); programs (moc, rcc, the host tools) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OLVANE_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test programs that CTest and try_run start.
find_program(OLVANE_WINE wine)
if(OLVANE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OLVANE_WINE})
endif()
