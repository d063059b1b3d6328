# Third-party packages and the small helpers that every module, test and benchmark uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(ZLIB REQUIRED)
find_package(TIFF REQUIRED)
find_package(CLI11 2.1 REQUIRED CONFIG)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
pkg_check_modules(AGG REQUIRED IMPORTED_TARGET GLOBAL libagg)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET GLOBAL polyclipping)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET GLOBAL stb)
if(QV_BUILD_TESTS)
  find_package(GTest 1.12 REQUIRED CONFIG)
  include(GoogleTest)
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark 1.7 REQUIRED CONFIG)
endif()

set(QV_ENGINE_DIR ${PROJECT_SOURCE_DIR}/engine)
set(QV_TEST_DATA_DIR ${PROJECT_SOURCE_DIR}/tests/data)

# qv::version: "quorvex/version.h" with QV_VERSION, the project's version as text.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${PROJECT_BINARY_DIR}/generated/quorvex/version.h @ONLY)
add_library(qv_version INTERFACE)
add_library(qv::version ALIAS qv_version)
target_include_directories(qv_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# qv_module(<name> SOURCES ... [DEPS ...])
# One engine module: a static library named qv_<name> (with "/" in the module path written "_"),
# aliased as qv::<name>. Headers are included from the engine root, e.g. "format/stl/stl.h".
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" tgt "${name}")
  add_library(qv_${tgt} STATIC ${M_SOURCES})
  add_library(qv::${tgt} ALIAS qv_${tgt})
  target_include_directories(qv_${tgt} PUBLIC ${QV_ENGINE_DIR})
  target_link_libraries(qv_${tgt} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...]) — one GoogleTest executable registered with CTest.
# Tests include shared helpers as "tests/…" and see QV_TEST_DATA_DIR (tests/data) and QV_BINARY_DIR (the build tree) as string macros.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})  # shared test helpers: "tests/…"
  target_compile_definitions(${name} PRIVATE
    QV_TEST_DATA_DIR="${QV_TEST_DATA_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1")
endfunction()

# qv_bench(<name> SOURCES ... [DEPS ...]) — one Google Benchmark executable (not run by CTest).
function(qv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Adds every sub-folder below <dir> that holds a CMakeLists.txt, in sorted order.
# Modules never add their own sub-folders, so nested modules (format/stl) stay independent.
function(qv_add_all_subdirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f ${lists})
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${dir}/${d} ${CMAKE_CURRENT_BINARY_DIR}/${d})
  endforeach()
endfunction()
