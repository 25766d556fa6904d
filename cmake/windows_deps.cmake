# The libraries of the Windows build, from the folder scripts/build-windows-deps fills (KR_WINDOWS_DEPS_DIR),
# under the names the Linux build finds them by, so the rest of the build is the same on both targets.
# Every Windows executable runs through Wine when CTest (or a test discovery) starts it.
if(NOT KR_WINDOWS_DEPS_DIR)
  if(DEFINED ENV{KR_WINDOWS_DEPS})
    set(deps_cache $ENV{KR_WINDOWS_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(deps_cache $ENV{XDG_CACHE_HOME}/kestrova/windows-deps)
  else()
    set(deps_cache $ENV{HOME}/.cache/kestrova/windows-deps)
  endif()
  set(KR_WINDOWS_DEPS_DIR ${deps_cache}/current)
endif()
get_filename_component(KR_WINDOWS_DEPS_DIR ${KR_WINDOWS_DEPS_DIR} REALPATH)
set(KR_WINDOWS_DEPS_DIR ${KR_WINDOWS_DEPS_DIR} CACHE PATH
    "Folder of the cross-built Windows libraries (scripts/build-windows-deps prints it)" FORCE)
if(NOT EXISTS ${KR_WINDOWS_DEPS_DIR}/.complete)
  message(FATAL_ERROR "No complete build of the Windows libraries in ${KR_WINDOWS_DEPS_DIR}: run "
                      "scripts/build-windows-deps (or make windows) first")
endif()
set(deps ${KR_WINDOWS_DEPS_DIR})

# Boost.Asio and Boost.JSON, header-only from the build machine's Boost; Boost.JSON's compiled part is one
# unit of ours. Asio needs Windows 10's socket API and Winsock's libraries.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/windows/boost_json.cpp CONTENT "#include <boost/json/src.hpp>\n")
add_library(kr_boost_json STATIC ${CMAKE_BINARY_DIR}/windows/boost_json.cpp)
target_include_directories(kr_boost_json SYSTEM PUBLIC ${deps}/boost-include)
target_compile_definitions(kr_boost_json PUBLIC _WIN32_WINNT=0x0A00)
target_link_libraries(kr_boost_json PUBLIC ws2_32 mswsock)
add_library(Boost::json ALIAS kr_boost_json)

add_library(kr_pcre2 INTERFACE)
target_include_directories(kr_pcre2 SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(kr_pcre2 INTERFACE PCRE2_STATIC)
target_link_libraries(kr_pcre2 INTERFACE ${deps}/lib/libpcre2-8.a)
add_library(PkgConfig::PCRE2 ALIAS kr_pcre2)

# ICU's static data library is a stub; the data the program uses is handed over before main by an object
# that every executable links: -u pulls it out of its archive although nothing calls it.
add_library(kr_icu_uc INTERFACE)
target_include_directories(kr_icu_uc SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(kr_icu_uc INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(kr_icu_uc INTERFACE ${deps}/lib/libsicuuc.a ${deps}/lib/libsicudt.a)
add_library(kr_icu_data STATIC ${PROJECT_SOURCE_DIR}/kr-host/src/platform/windows/icu_data.cpp
                               ${deps}/share/icu-data/icu_data.cpp)
target_link_libraries(kr_icu_data PRIVATE kr_icu_uc)
target_link_options(kr_icu_data INTERFACE LINKER:-u,kr_icu_data_startup)
add_library(kr_icu INTERFACE)
target_link_libraries(kr_icu INTERFACE kr_icu_data kr_icu_uc)
add_library(ICU::uc ALIAS kr_icu)

list(APPEND CMAKE_FIND_ROOT_PATH ${deps})
set(CURL_DIR ${deps}/lib/cmake/CURL)
find_package(CURL REQUIRED CONFIG)
# Schannel and the host-name conversion need these beside what the package names.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES secur32 normaliz iphlpapi)
if(KR_TESTS)
  set(GTest_DIR ${deps}/lib/cmake/GTest)
  find_package(GTest REQUIRED CONFIG)
endif()

# Tests run in one Wine prefix of this build tree; scripts/test/wine-prefix makes it on first use and keeps
# one wine server alive for the run.
set(KR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
set(KR_WINE ${PROJECT_SOURCE_DIR}/scripts/test/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KR_WINE};${KR_WINE_PREFIX};run)
