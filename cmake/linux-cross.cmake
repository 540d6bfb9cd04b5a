# What every cross build for Linux here shares, with Debian's toolchain named ZEROSCRUB_TRIPLE for
# CMAKE_SYSTEM_PROCESSOR, which the including file sets first. Without a binfmt handler the host
# cannot start the target's programs itself, so every one, the tests and the tool they start,
# runs under ZEROSCRUB_QEMU, which takes the target's loader and libraries from -L.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZEROSCRUB_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEROSCRUB_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEROSCRUB_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEROSCRUB_QEMU} -L /usr/${ZEROSCRUB_TRIPLE})
