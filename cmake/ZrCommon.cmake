# Compiler flags, sanitizers and the helpers every directory uses.
find_package(Threads REQUIRED)

set(ZR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 reports -Wrestrict false positives inside std::string at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZR_WARNINGS -Wno-restrict)
  # With sanitizer instrumentation GCC 12 also reports -Wmaybe-uninitialized
  # inside std::regex and std::function (GCC bug 105562).
  if(ZR_SANITIZE)
    list(APPEND ZR_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(ZR_WERROR)
  list(APPEND ZR_WARNINGS -Werror)
endif()

if(ZR_SANITIZE)
  string(REPLACE "," ";" _zr_san "${ZR_SANITIZE}")
  set(_zr_san_flags -fsanitize=${ZR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_zr_san_flags})
  add_link_options(${_zr_san_flags})
endif()

# The fuzz build: every library gets coverage feedback and ASan/UBSan, so the
# fuzzers are guided by (and check) the code they drive, not only their
# harnesses; the fuzz targets add the libFuzzer driver at link time.
if(ZR_FUZZ)
  set(_zr_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_zr_fuzz_flags})
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Static runtime so the test programs run under wine without mingw DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()

# zr_target_warnings(target): the tree's warnings.
function(zr_target_warnings target)
  target_compile_options(${target} PRIVATE ${ZR_WARNINGS})
endfunction()

# zr_target_defaults(target): warnings and the OS layer's interfaces. The
# main program's headers come with the modules a target links (app/CMakeLists.txt).
function(zr_target_defaults target)
  zr_target_warnings(${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/os/include)
endfunction()

# zr_glob(var dir...): the .cc files directly in each directory.
function(zr_glob var)
  set(_files "")
  foreach(dir ${ARGN})
    file(GLOB _f CONFIGURE_DEPENDS ${dir}/*.cc)
    list(APPEND _files ${_f})
  endforeach()
  set(${var} ${_files} PARENT_SCOPE)
endfunction()
