# Toolchain for the Windows build: Debian's MinGW-w64 cross compilers, posix thread model
# (std::thread, std::mutex and friends need it with g++ 12).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVEMORA_WINDOWS_DEPS="$(scripts/windows-deps | tail -1)"
#
# scripts/windows-deps builds the third-party libraries with this same file.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vemora_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vemora_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vemora_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_vemora_mingw}-windres)
# ar, ranlib, nm, objdump, strip ...: CMake finds the x86_64-w64-mingw32- ones beside the compiler.

# Executables carry libgcc, libstdc++ and winpthread inside them: the program (and every
# test) then needs no DLL beside it, neither on Windows nor under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Headers, libraries and packages come from the MinGW sysroot (and whatever prefix a
# project appends to CMAKE_FIND_ROOT_PATH), never from the Linux system; programs (perl,
# python3, git, ...) still come from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_vemora_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, if anything calls it, looks only at the MinGW sysroot.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${_vemora_mingw}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
