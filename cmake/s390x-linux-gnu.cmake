# Cross build for Linux on IBM Z (s390x, big-endian) with Debian's s390x-linux-gnu toolchain, run
# under qemu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZEROSCRUB_TRIPLE s390x-linux-gnu)
set(ZEROSCRUB_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
