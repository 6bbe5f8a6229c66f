# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model, so std::thread and std::shared_mutex work), e.g.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DKELVANTO_GUI=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVANTO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVANTO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVANTO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVANTO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KELVANTO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks at the target's libraries only: the build machine's
# (libmosquitto, for one) cannot be linked into a Windows program.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${KELVANTO_MINGW_PREFIX}/lib/pkgconfig:/usr/${KELVANTO_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The programs run on a plain Windows (and under Wine) without the mingw
# runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine from CTest.
find_program(KELVANTO_WINE NAMES wine)
if(KELVANTO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANTO_WINE})
endif()
