# Cross builds with zig (scripts/zig.sh provides it and calls CMake with this
# file: `zig_cmake -DMORVEL_ZIG_TARGET=...`).  The project's CMakeLists.txt
# stays the one place of build flags; this file only names the compiler and
# the platform.
#
#   MORVEL_ZIG_TARGET  zig's target, e.g. aarch64-linux-gnu.2.17 (glibc 2.17),
#                      x86_64-windows-gnu, aarch64-macos.11.0, x86_64-macos.10.15
#                      (a macOS target carries its deployment target)
#   MORVEL_ZIG_BIN     the folder of zig-cc, zig-c++, zig-ar, zig-ranlib
#
# No interpreter of the target runs here, so the caller names what
# find_package(Python) would otherwise ask it: Python_INCLUDE_DIR (the
# target's headers, its pyconfig.h included), Python_NumPy_INCLUDE_DIR,
# Python_SOABI (the part of the extension suffix between the dots, e.g.
# cpython-310-aarch64-linux-gnu, cpython-310-darwin, cp310-win_amd64) and, for
# Windows, Python_LIBRARY (an import library of python3X.dll).
cmake_minimum_required(VERSION 3.18)

if(NOT MORVEL_ZIG_TARGET OR NOT MORVEL_ZIG_BIN)
  message(FATAL_ERROR "zig-toolchain.cmake needs MORVEL_ZIG_TARGET and MORVEL_ZIG_BIN")
endif()
# try_compile projects see the same two.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEL_ZIG_TARGET MORVEL_ZIG_BIN)

string(REPLACE "-" ";" _morvel_parts "${MORVEL_ZIG_TARGET}")
list(GET _morvel_parts 0 _morvel_arch)
list(GET _morvel_parts 1 _morvel_os)
string(REGEX REPLACE "\\..*" "" _morvel_os "${_morvel_os}")
if(_morvel_os STREQUAL "linux")
  set(CMAKE_SYSTEM_NAME Linux)
elseif(_morvel_os STREQUAL "windows")
  set(CMAKE_SYSTEM_NAME Windows)
elseif(_morvel_os STREQUAL "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # Left to zig: the target's version is the deployment target, and zig
  # carries the system's libraries, so CMake looks for no SDK.
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
else()
  message(FATAL_ERROR "zig-toolchain.cmake: no platform for ${MORVEL_ZIG_TARGET}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${_morvel_arch})

set(CMAKE_C_COMPILER ${MORVEL_ZIG_BIN}/zig-cc)
set(CMAKE_CXX_COMPILER ${MORVEL_ZIG_BIN}/zig-c++)
set(CMAKE_AR ${MORVEL_ZIG_BIN}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${MORVEL_ZIG_BIN}/zig-ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_C_FLAGS_INIT "-target ${MORVEL_ZIG_TARGET}")
set(CMAKE_CXX_FLAGS_INIT "-target ${MORVEL_ZIG_TARGET}")

# zig's C++ library comes with its debugging information, which would make
# up most of each ELF module; the wheels ship without it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")
endif()

# Nothing of the host's is the target's: what the build needs is given.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  # zig's linker keeps the weak operator new and delete of its libc++ exported
  # past -exported_symbols_list: the modules define their own, hidden.
  set(MORVEL_OWN_NEW_DELETE ON CACHE BOOL "" FORCE)
  # zig's linker cannot make a bundle (it crashes); Python's loader takes a
  # dylib as well (dlopen).
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/zig-darwin-rules.cmake)
endif()
