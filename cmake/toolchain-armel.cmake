# 32-bit ARM, ARMv5TE, soft float (Debian armel).
set(NIMBRA_TARGET_TRIPLE arm-linux-gnueabi)
set(NIMBRA_TARGET_FLAGS "-march=armv5te -mfloat-abi=soft")
set(NIMBRA_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/ArmCross.cmake)
