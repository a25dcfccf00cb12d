# Shared part of the cross builds for Win32 with Debian's mingw-w64 compilers. The -posix
# variants carry std::thread and std::mutex (GoogleTest needs them); the C and
# C++ run-time libraries and winpthread are linked statically, so the
# programs need nothing beside them but Windows' own DLLs. The including
# file sets CMAKE_SYSTEM_PROCESSOR and KALU_MINGW_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KALU_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALU_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KALU_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${KALU_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${KALU_MINGW_PREFIX}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${KALU_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
