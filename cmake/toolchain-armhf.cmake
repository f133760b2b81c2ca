# 32-bit ARM, ARMv7-A Thumb-2, hard float (Debian armhf). Hard float needs a
# named FPU with -march=armv7-a; VFPv3-D16 is Debian armhf's baseline.
set(NIMBRA_TARGET_TRIPLE arm-linux-gnueabihf)
set(NIMBRA_TARGET_FLAGS "-march=armv7-a -mthumb -mfloat-abi=hard -mfpu=vfpv3-d16")
set(NIMBRA_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/ArmCross.cmake)
