# MERIVANE_LIBFUZZER: whether the fuzz targets are libFuzzer binaries. With
# MERIVANE_FUZZ=ON and a clang that builds the project (its standard library
# must offer std::expected), they are, and every project library is
# compiled with coverage instrumentation (merivane_library adds it), so that
# the feedback reaches base, secure and the rest, not only a target's
# direct packages.
set(MERIVANE_LIBFUZZER OFF)
if(MERIVANE_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
    check_cxx_source_compiles([=[
      #include <expected>
      std::expected<int, int> f() { return 1; }
      int main() { return *f() - 1; }
    ]=] MERIVANE_CLANG_HAS_EXPECTED)
    unset(CMAKE_REQUIRED_FLAGS)
    if(MERIVANE_CLANG_HAS_EXPECTED)
      set(MERIVANE_LIBFUZZER ON)
    endif()
  endif()
  if(MERIVANE_LIBFUZZER)
    message(STATUS "fuzz targets: libFuzzer")
  else()
    message(STATUS "fuzz targets: stand-alone driver (this compiler cannot build the project with libFuzzer)")
  endif()
endif()
