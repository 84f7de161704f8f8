# Third-party libraries of the Windows build, as imported targets with the names the Linux
# build gets from find_package and pkg-config. Everything comes from VEMORA_WINDOWS_DEPS, the
# prefix that scripts/windows-deps builds and prints as its last line:
#
#   cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#             -DVEMORA_WINDOWS_DEPS="$(scripts/windows-deps | tail -1)"
#
# All libraries there are static. Header-only libraries (Boost, nlohmann-json, spdlog, fmt) are
# Debian's own, reached through <prefix>/system-headers, a folder of links to just those
# folders of /usr/include. The Windows libraries each target names are the DLL imports its
# archive refers to (checked with nm), plus the ones its own build lists.
include_guard(GLOBAL)

set(VEMORA_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows third-party libraries: the last line scripts/windows-deps prints")
if(NOT VEMORA_WINDOWS_DEPS)
  message(FATAL_ERROR
    "VEMORA_WINDOWS_DEPS is not set. Build the Windows libraries and pass their prefix:\n"
    "  prefix=$(scripts/windows-deps | tail -1)\n"
    "  cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVEMORA_WINDOWS_DEPS=\"$prefix\"")
endif()
if(NOT EXISTS "${VEMORA_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR
    "VEMORA_WINDOWS_DEPS=${VEMORA_WINDOWS_DEPS} is not a complete build of scripts/windows-deps "
    "(it has no .complete stamp). Run scripts/windows-deps again and pass the prefix it prints "
    "last; the prefix changes when cmake/windows/versions, the script, the toolchain file or "
    "the compiler changes.")
endif()
# A rebuilt prefix (same key) configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VEMORA_WINDOWS_DEPS}/.complete")

set(_vemora_deps_include "${VEMORA_WINDOWS_DEPS}/include")
set(_vemora_deps_lib "${VEMORA_WINDOWS_DEPS}/lib")
set(_vemora_deps_headers "${VEMORA_WINDOWS_DEPS}/system-headers")

# _vemora_static(TARGET ARCHIVE [DEFINITIONS d...] [LIBRARIES l...])
function(_vemora_static target archive)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEFINITIONS;LIBRARIES")
  set(location "${_vemora_deps_lib}/${archive}")
  if(NOT EXISTS "${location}")
    message(FATAL_ERROR "${location} is missing: rebuild with scripts/windows-deps")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${location}"
    INTERFACE_INCLUDE_DIRECTORIES "${_vemora_deps_include}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBRARIES}")
endfunction()

# _vemora_headers(TARGET [DEFINITIONS d...] [LIBRARIES l...])
function(_vemora_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEFINITIONS;LIBRARIES")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_vemora_deps_headers}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBRARIES}")
endfunction()

# OpenSSL 3.0, static, without DSO support (nothing is loaded at run time). Its build lists
# ws2_32 gdi32 crypt32; the archive also calls into advapi32 and user32.
_vemora_static(OpenSSL::Crypto libcrypto.a
  LIBRARIES ws2_32 crypt32 advapi32 user32 gdi32)
_vemora_static(OpenSSL::SSL libssl.a LIBRARIES OpenSSL::Crypto)
set(OPENSSL_FOUND TRUE)
set(OPENSSL_ROOT_DIR "${VEMORA_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_INCLUDE_DIR "${_vemora_deps_include}")
set(OPENSSL_CRYPTO_LIBRARY "${_vemora_deps_lib}/libcrypto.a")
set(OPENSSL_SSL_LIBRARY "${_vemora_deps_lib}/libssl.a")

# curl with Schannel alone: certificates are checked against the Windows certificate store;
# secur32.dll is loaded at run time, not linked. CURL_STATICLIB keeps curl.h from declaring
# the functions as DLL imports. curl's build also lists winmm and bcrypt.
_vemora_static(CURL::libcurl libcurl.a
  DEFINITIONS CURL_STATICLIB
  LIBRARIES ws2_32 crypt32 advapi32 bcrypt winmm)

_vemora_static(PkgConfig::RE2 libre2.a)

# Without UTF8PROC_STATIC, utf8proc.h declares its functions as DLL imports.
_vemora_static(PkgConfig::UTF8PROC libutf8proc.a DEFINITIONS UTF8PROC_STATIC)

# GoogleTest uses Windows threads on MinGW; GTEST_HAS_PTHREAD=0 is what it was built with.
_vemora_static(GTest::gtest libgtest.a DEFINITIONS GTEST_HAS_PTHREAD=0)
_vemora_static(GTest::gtest_main libgtest_main.a LIBRARIES GTest::gtest)
_vemora_static(GTest::gmock libgmock.a LIBRARIES GTest::gtest)
_vemora_static(GTest::gmock_main libgmock_main.a LIBRARIES GTest::gmock)

# Header-only. Debian's spdlog/tweakme.h defines SPDLOG_FMT_EXTERNAL, so spdlog uses fmt's
# headers, which FMT_HEADER_ONLY makes self-contained (no libfmt to link).
_vemora_headers(Boost::headers)
_vemora_headers(nlohmann_json::nlohmann_json)
_vemora_headers(fmt::fmt DEFINITIONS FMT_HEADER_ONLY)
_vemora_headers(spdlog::spdlog LIBRARIES fmt::fmt)
