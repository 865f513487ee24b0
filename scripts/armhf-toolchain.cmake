# Cross-builds for 32-bit ARM (armhf) with Debian's cross compiler against a
# sysroot of Debian's armhf packages: cmake -DCMAKE_TOOLCHAIN_FILE=THIS
# -DTOVA_ARMHF_SYSROOT=DIR [-DTOVA_ARMHF_RUNTIME_SYSROOT=DIR].
# scripts/armhf-test.sh makes the sysroot.
#
# The programs name the sysroot's loader and libraries by their absolute
# paths, so they run on an amd64 machine under qemu-arm, started directly or
# through binfmt_misc, without an armhf C library installed there. They look
# for the sysroot where they will run: TOVA_ARMHF_RUNTIME_SYSROOT, by default
# the sysroot itself. Programs that run only in the test sandbox take the
# sandbox's view of it, which holds wherever the checkout lies, while the
# sandbox's own /tmp hides a checkout under the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# try_compile projects read this file again and get the sysroot from here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVA_ARMHF_SYSROOT TOVA_ARMHF_RUNTIME_SYSROOT)
if(NOT TOVA_ARMHF_SYSROOT)
  message(FATAL_ERROR "armhf-toolchain.cmake: give the sysroot as -DTOVA_ARMHF_SYSROOT=DIR")
endif()
set(CMAKE_SYSROOT "${TOVA_ARMHF_SYSROOT}")
if(TOVA_ARMHF_RUNTIME_SYSROOT)
  set(runtime "${TOVA_ARMHF_RUNTIME_SYSROOT}")
else()
  set(runtime "${CMAKE_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# DT_RPATH rather than DT_RUNPATH: it serves the libraries' own dependencies
# too (libstdc++ needs libm).
# The flags reach a shell: the quotes keep a path with blanks whole.
set(rpath "-Wl,--disable-new-dtags -Wl,-rpath,\"${runtime}/lib/arm-linux-gnueabihf:${runtime}/usr/lib/arm-linux-gnueabihf\"")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=\"${runtime}/lib/ld-linux-armhf.so.3\" ${rpath}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${rpath}")
# The sysroot at its own path, for a program that runs on the host itself,
# outside the sandbox: its loader, its library path, and the flags that,
# added to a program's, name them instead (the loader's naming replaces the
# other, the libraries are searched after the others).
set(TOVA_CROSS_HOST_LOADER "${CMAKE_SYSROOT}/lib/ld-linux-armhf.so.3")
set(TOVA_CROSS_HOST_LIBRARY_PATH "${CMAKE_SYSROOT}/lib/arm-linux-gnueabihf:${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf")
set(TOVA_CROSS_HOST_LINKER_FLAGS "-Wl,--dynamic-linker=\"${TOVA_CROSS_HOST_LOADER}\" -Wl,-rpath,\"${TOVA_CROSS_HOST_LIBRARY_PATH}\"")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
