# SQLCipher 4 as a static library built from the amalgamation that the pinned npm package
# carries (Debian 12 only ships SQLCipher 3, which cannot open version 4 files).
if(VEMORA_SYSTEM_SQLCIPHER)
  pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher>=4)
  add_library(vemora_sqlcipher INTERFACE)
  target_link_libraries(vemora_sqlcipher INTERFACE PkgConfig::SQLCIPHER)
  target_compile_definitions(vemora_sqlcipher INTERFACE VEMORA_SQLITE_HEADER=<sqlcipher/sqlite3.h>)
  return()
endif()

set(SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing at ${SQLCIPHER_DIR}; run `npm ci --ignore-scripts` first")
endif()

add_library(vemora_sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(vemora_sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
# SQLCipher would otherwise write its own lines ("... ERROR CORE ...", in another format) to
# standard error, for example on every query against a file keyed differently; the engine's
# error text reaches the caller anyway.
target_compile_definitions(vemora_sqlcipher
  PRIVATE SQLITE_HAS_CODEC SQLCIPHER_CRYPTO_OPENSSL HAVE_STDINT_H=1 SQLITE_TEMP_STORE=2
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
          SQLCIPHER_OMIT_DEFAULT_LOGGING
  PUBLIC SQLITE_THREADSAFE=1 SQLITE_HAS_CODEC)
target_compile_definitions(vemora_sqlcipher INTERFACE VEMORA_SQLITE_HEADER=<sqlite3.h>)
target_compile_options(vemora_sqlcipher PRIVATE -w)
target_link_libraries(vemora_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
