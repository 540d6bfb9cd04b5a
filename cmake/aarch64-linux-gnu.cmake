# Cross build for Linux on 64-bit ARM with Debian's aarch64-linux-gnu toolchain, run under qemu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEROSCRUB_TRIPLE aarch64-linux-gnu)
set(ZEROSCRUB_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
