# Cross build for Linux on 32-bit ARM (hard-float) with Debian's arm-linux-gnueabihf toolchain.
# Without a binfmt handler the host cannot start an ARM program itself, so every one, the tests
# and the tool they start, runs under qemu-user, which takes the target's loader and libraries
# from -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)

# GCC notes where it passes a type differently than GCC before 7.1 did, which matters only when
# linking with code built by such an old compiler; nothing here is.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
