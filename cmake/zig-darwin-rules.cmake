# Read by CMake after its Darwin rules (cmake/zig-toolchain.cmake names it):
# a module is linked as a dylib, not a bundle, which zig's linker cannot make.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared -Wl,-headerpad_max_install_names")
