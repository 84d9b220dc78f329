# Unit tests live beside the code (src/**/*_test.cpp); integration tests in tests/.
find_package(GTest REQUIRED)

file(GLOB_RECURSE unit_tests CONFIGURE_DEPENDS src/*_test.cpp)
if(WIN32)
  list(FILTER unit_tests EXCLUDE REGEX "/src/[a-z]+/linux/|_linux_test\\.cpp$")
else()
  list(FILTER unit_tests EXCLUDE REGEX "/src/[a-z]+/windows/")
endif()
add_executable(companion_tests ${unit_tests} tests/testutil.cpp)
target_include_directories(companion_tests PRIVATE tests)
target_link_libraries(companion_tests PRIVATE companion_core GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(companion_tests PRIVATE
  COMPANION_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

if(WIN32)
  # One ctest entry for the whole binary: discovering cases one by one
  # under Wine costs a process start each.
  add_test(NAME unit COMMAND companion_tests)
else()
  include(GoogleTest)
  gtest_discover_tests(companion_tests DISCOVERY_TIMEOUT 60)
endif()

# The pcap reader and writer once more, built with the undefined-behaviour
# sanitizer, which ends the run at its first report: their byte handling at
# the edges (no bytes to copy or write, short and torn records) must hold
# under it. A target of a few files, so that the check costs seconds.
if(NOT WIN32)
  add_executable(companion_ubsan_tests src/pipeline/pcapfile.cpp src/pipeline/pcapfile_test.cpp tests/testutil.cpp)
  target_include_directories(companion_ubsan_tests PRIVATE tests)
  target_compile_options(companion_ubsan_tests PRIVATE -fsanitize=undefined -fno-sanitize-recover=undefined)
  target_link_options(companion_ubsan_tests PRIVATE -fsanitize=undefined)
  target_link_libraries(companion_ubsan_tests PRIVATE companion_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(companion_ubsan_tests PRIVATE COMPANION_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ubsan_pcapfile COMMAND companion_ubsan_tests)
endif()

# The command-line behaviour of the real binary, driven by Python.
find_program(PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(emulator "")
if(WIN32)
  set(emulator wine)
endif()
add_test(NAME cli COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/cli_test.py
  $<TARGET_FILE:varnhold-companion> ${emulator})
if(WIN32)
  # Under Wine the unit tests and the cli test's live runs share one prefix,
  # and with it the session's single-instance mutex and the user's Run key:
  # a live run holding the one would fail the unit tests of either.
  set_tests_properties(unit cli PROPERTIES RESOURCE_LOCK wine_user_session)
endif()

# The headless live run recording a capture file into its spool. The
# Windows build has no capture generator of its own: scripts/test runs this
# one for the .exe with the Linux build's generator.
if(NOT WIN32)
  add_test(NAME live COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/live_test.py
    $<TARGET_FILE:varnhold-companion> $<TARGET_FILE:gencapture>)
  # The capture generator, and the offline run over what it writes.
  add_test(NAME gencapture COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/gencapture_test.py
    $<TARGET_FILE:gencapture> $<TARGET_FILE:varnhold-companion>)
  # The headless live run pairing with and uploading to the reference service.
  add_test(NAME service COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/service_test.py
    $<TARGET_FILE:varnhold-companion> $<TARGET_FILE:gencapture>)
  # kill -9 of the live run and of the service at random moments, for two
  # minutes (COMPANION_CRASH_SECONDS, or the script by hand, for longer).
  add_test(NAME crash_loop COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/crash_loop.py
    $<TARGET_FILE:varnhold-companion> $<TARGET_FILE:gencapture>)
endif()

# Live capture by the real binary on veth pairs in network namespaces the
# test makes (needs root, skips otherwise); the Windows build through Wine's
# wpcap.dll, with a wineserver of its own inside the namespace.
add_test(NAME capture COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/capture_test.py
  $<TARGET_FILE:varnhold-companion> ${emulator})

# The reference service's own tests; with an emulator they also run the
# unit tests that need the service (suites named "...Service") under it.
add_test(NAME refservice COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tools/refservice/test_refservice.py
  $<TARGET_FILE:companion_tests> ${emulator})

# The installer's Windows tests serve a stand-in program that leaves a mark
# when started: as built (unsigned) and with an Authenticode signature by a
# test certificate made here.
if(WIN32)
  add_executable(markprogram WIN32 tests/installer/markprogram.cpp)
  target_link_options(markprogram PRIVATE -municode)
  find_program(OPENSSL openssl REQUIRED)
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  set(signed ${CMAKE_BINARY_DIR}/markprogram-signed.exe)
  add_custom_command(OUTPUT ${signed}
    COMMAND ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Varnhold test signer"
            -keyout test-signer.key -out test-signer.crt
    COMMAND ${CMAKE_COMMAND} -E rm -f ${signed}
    COMMAND ${OSSLSIGNCODE} sign -h sha256 -certs test-signer.crt -key test-signer.key
            -in $<TARGET_FILE:markprogram> -out ${signed}
    DEPENDS markprogram
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Signing the installer tests' program with a test certificate")
  add_custom_target(markprogram_signed DEPENDS ${signed})
  add_dependencies(companion_tests markprogram_signed)
  target_compile_definitions(companion_tests PRIVATE
    COMPANION_MARK_PROGRAM="$<TARGET_FILE:markprogram>" COMPANION_MARK_PROGRAM_SIGNED="${signed}")
endif()

# The self-update of the real binary against the reference service. Only a
# build that trusts the test key (scripts/test configures it so) can take
# part; SILENT is the new program that never reports back.
add_executable(silent_program tests/silent_program.cpp)
file(READ ${CMAKE_SOURCE_DIR}/tests/fixtures/update-test-key.pub update_test_key)
string(STRIP "${update_test_key}" update_test_key)
if(COMPANION_UPDATE_KEY STREQUAL update_test_key AND NOT WIN32)
  add_test(NAME update COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/update_test.py
    $<TARGET_FILE:varnhold-companion> $<TARGET_FILE:gencapture> $<TARGET_FILE:silent_program>)
endif()

if(WIN32)
  # The program file's version resource, manifest and icon, and its symbols
  # kept beside the stripped file.
  add_test(NAME resources COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/resources_test.py
    $<TARGET_FILE:varnhold-companion> ${COMPANION_VERSION} ${CMAKE_SOURCE_DIR}/res/windows/companion.ico
    ${CMAKE_RC_COMPILER} ${CMAKE_OBJDUMP})
endif()

# The tray on a desktop of the test's own: Xvfb with a tray host for the
# Linux build, a Wine virtual desktop for the Windows build.
if(WIN32)
  set(tray_platform windows)
else()
  set(tray_platform linux)
endif()
add_test(NAME tray_desktop COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/tray_desktop_test.py ${tray_platform}
  $<TARGET_FILE:varnhold-companion> $<TARGET_FILE:companion_tests>)
