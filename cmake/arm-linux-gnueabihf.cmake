# Cross build for Linux on 32-bit ARM (hard-float) with Debian's arm-linux-gnueabihf toolchain,
# run under qemu.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ZEROSCRUB_TRIPLE arm-linux-gnueabihf)
set(ZEROSCRUB_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# GCC notes where it passes a type differently than GCC before 7.1 did, which matters only when
# linking with code built by such an old compiler; nothing here is.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
