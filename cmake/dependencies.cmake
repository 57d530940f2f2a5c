# Every library comes from a Debian 12 package; scripts/install-deps.sh installs them.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(LibArchive REQUIRED)

add_library(zarn_boost INTERFACE)
target_link_libraries(zarn_boost INTERFACE Boost::headers Boost::url)
# Asio is compiled once (src/async/asio_impl.cpp) instead of in every translation unit.
target_compile_definitions(zarn_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB)
add_library(zarn::boost ALIAS zarn_boost)

if(ZARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(ZARN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
