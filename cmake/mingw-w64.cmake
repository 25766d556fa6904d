# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX thread model (std::thread, std::mutex).
# Executables are fully static: they need no DLL beside Windows' own.
# Used by the windows preset and by scripts/build-windows-deps for the libraries it builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KR_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KR_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KR_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries and headers come from mingw's own tree and the cross-built dependencies, never from the build
# machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${KR_MINGW_TRIPLET})
if(KR_WINDOWS_DEPS_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KR_WINDOWS_DEPS_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
