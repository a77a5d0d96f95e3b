# Builds for a 64-bit ARM computer running Debian 12 (arm64) on an amd64 Debian 12 machine, with
# Debian's cross compiler and the :arm64 builds of the libraries installed beside the machine's
# own (multiarch): `cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...`.
# `scripts/install-deps.sh arm64` installs what it needs; scripts/package.sh --arch arm64 and
# scripts/test-arm64.sh build with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the arm64 libraries live in the machine's own root, under their triplet's folders.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 programs that the build or the tests run (the tests, their discovery, the programs the
# tests start) run under user-mode emulation; the machine needs no binfmt registration for it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L /)

# Qt's tools (moc, rcc, lrelease) are the machine's own.
set(QT_HOST_PATH /usr)

# The development files that cannot be installed for arm64 beside the machine's own are unpacked
# into the build tree (scripts/arm64-dev-files.sh) and looked up there first. A compiler check
# of CMake's own, which reads this file again in a tree of its own, needs none of it.
get_property(in_compiler_check GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_compiler_check)
    set(arm64_dev_files ${CMAKE_BINARY_DIR}/arm64-dev)
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/arm64-dev-files.sh ${arm64_dev_files}
                    RESULT_VARIABLE arm64_dev_files_result)
    if(NOT arm64_dev_files_result EQUAL 0)
        message(FATAL_ERROR "The arm64 development files could not be unpacked into ${arm64_dev_files}")
    endif()
    list(PREPEND CMAKE_PREFIX_PATH ${arm64_dev_files}/usr)
    # Only arm64 pkg-config files, never the machine's own.
    set(ENV{PKG_CONFIG_LIBDIR}
        "${arm64_dev_files}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
    unset(ENV{PKG_CONFIG_PATH})
endif()
