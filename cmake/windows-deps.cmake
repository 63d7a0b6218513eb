# The libraries of the Windows build, as the same target names the Linux
# build gets from its packages: static libraries that scripts/build-windows
# builds into MERIVANE_DEPS_PREFIX, and Boost and fmt header-only.
set(MERIVANE_DEPS_PREFIX "" CACHE PATH "prefix of the cross-built libraries (scripts/build-windows)")
if(NOT EXISTS "${MERIVANE_DEPS_PREFIX}/lib/libcrypto.a")
  message(FATAL_ERROR "cross-built libraries not found in '${MERIVANE_DEPS_PREFIX}': use scripts/build-windows")
endif()
set(dep_inc "${MERIVANE_DEPS_PREFIX}/include")
set(dep_lib "${MERIVANE_DEPS_PREFIX}/lib")

# Windows 10 and later; no min/max macros; Winsock 2 only.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# Big objects: Asio and Beast coroutines exceed the default section count.
add_compile_options(-Wa,-mbig-obj)

function(merivane_static_dep target lib)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${dep_lib}/${lib}")
  target_include_directories(${target} SYSTEM INTERFACE "${dep_inc}")
endfunction()

merivane_static_dep(OpenSSL::Crypto libcrypto.a)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)
merivane_static_dep(OpenSSL::SSL libssl.a)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
merivane_static_dep(PkgConfig::SODIUM libsodium.a)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE advapi32)
merivane_static_dep(ZLIB::ZLIB libz.a)
merivane_static_dep(PkgConfig::DEFLATE libdeflate.a)
merivane_static_dep(pugixml::pugixml libpugixml.a)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE "${dep_inc}")
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
# Boost.JSON's library part: its single source header, compiled once here.
# (written only when it changes, so that a new configure run rebuilds nothing)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/boost_json_src.cpp" CONTENT "#include <boost/json/src.hpp>\n")
add_library(merivane_boost_json STATIC "${CMAKE_BINARY_DIR}/boost_json_src.cpp")
target_link_libraries(merivane_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS merivane_boost_json)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${dep_inc}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# GoogleTest and GMock (scripts/build-windows builds them from Debian's
# googletest sources) for the unit tests that run under Wine.
if(EXISTS "${dep_lib}/libgtest.a")
  merivane_static_dep(GTest::gtest libgtest.a)
  target_link_libraries(GTest::gtest INTERFACE Threads::Threads)
  merivane_static_dep(GTest::gtest_main libgtest_main.a)
  target_link_libraries(GTest::gtest_main INTERFACE GTest::gtest)
  merivane_static_dep(GTest::gmock libgmock.a)
  target_link_libraries(GTest::gmock INTERFACE GTest::gtest)
  set(MERIVANE_HAVE_GTEST ON)
else()
  set(MERIVANE_HAVE_GTEST OFF)
endif()
