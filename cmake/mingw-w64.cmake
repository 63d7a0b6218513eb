# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model, for std::thread and std::mutex). scripts/build-windows uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MERIVANE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MERIVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MERIVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MERIVANE_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MERIVANE_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One executable with no runtime DLLs beside it: the compiler's runtime and
# winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
