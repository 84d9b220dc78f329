# companion_deps: one interface target carrying every library the core uses.
add_library(companion_deps INTERFACE)
find_package(Threads REQUIRED)

if(WIN32)
  # Libraries built by scripts/setup with the MinGW toolchain.
  set(COMPANION_MINGW_PREFIX "$ENV{HOME}/.cache/varnhold-companion-deps/mingw" CACHE PATH
      "where scripts/setup installed the MinGW builds")
  if(DEFINED ENV{VARNHOLD_DEPS})
    set(COMPANION_MINGW_PREFIX "$ENV{VARNHOLD_DEPS}/mingw" CACHE PATH "" FORCE)
  endif()
  list(APPEND CMAKE_PREFIX_PATH ${COMPANION_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH ${COMPANION_MINGW_PREFIX})

  # Debian's header-only libraries, exposed without the rest of /usr/include
  # (whose glibc headers would break the cross build); libpcap's header too,
  # for the types of the capture library loaded at run time.
  set(hdr ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${hdr})
  foreach(lib nlohmann fmt boost pcap)
    if(NOT EXISTS ${hdr}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${hdr}/${lib} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(companion_deps SYSTEM INTERFACE ${hdr} ${COMPANION_MINGW_PREFIX}/include)
  target_compile_definitions(companion_deps INTERFACE FMT_HEADER_ONLY SODIUM_STATIC
                             _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  # libpng before zlib, which it needs.
  target_link_libraries(companion_deps INTERFACE ${COMPANION_MINGW_PREFIX}/lib/libpng16.a ZLIB::ZLIB
    ${COMPANION_MINGW_PREFIX}/lib/libsodium.a ${COMPANION_MINGW_PREFIX}/lib/libisal.a
    ${COMPANION_MINGW_PREFIX}/lib/libssl.a ${COMPANION_MINGW_PREFIX}/lib/libcrypto.a crypt32 advapi32 user32 shell32 ws2_32 mswsock Threads::Threads)
else()
  find_package(ZLIB REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  find_package(OpenSSL REQUIRED)  # Boost's headers come from /usr/include
  # The tray on Linux desktops.
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  target_link_libraries(companion_deps INTERFACE ZLIB::ZLIB fmt::fmt nlohmann_json::nlohmann_json
    PkgConfig::SODIUM PkgConfig::ISAL PkgConfig::PNG Qt6::Widgets OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endif()
