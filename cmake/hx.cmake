# hx_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library of our own code, warning-clean, with the repository root on its include path.
function(hx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# hx_add_tests(<prefix> LIBS ... [DIRS sub1 sub2 ...] [SOURCES extra.cpp ...]
#              [IT_RESOURCE_LOCK name] [EXCLUDE regex])
# Builds the *_test.cpp files of the calling folder (or of the DIRS below it; those matching
# EXCLUDE left out) into <prefix>_test and the
# *_it_test.cpp files (tests against real servers) into <prefix>_it_test, labelled
# "integration". The *_image_test.cpp files (tests that start programs under image names that
# they look for in the machine's process table) go into <prefix>_image_test, whose tests take
# the ctest RESOURCE_LOCK hx_image_names. IT_RESOURCE_LOCK makes the
# integration tests hold that ctest resource lock too (a fixed port another test also uses).
# Each test case is its own ctest test.
# A unit test that hangs is ended after 300 s; under wine after 60 s, so that a hang there does
# not eat the CI run's time.
if(CMAKE_CROSSCOMPILING)
  set(HX_UNIT_TIMEOUT 60)
else()
  set(HX_UNIT_TIMEOUT 300)
endif()

function(hx_add_tests prefix)
  cmake_parse_arguments(ARG "" "IT_RESOURCE_LOCK;EXCLUDE" "LIBS;SOURCES;DIRS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(all_tests "")
  foreach(d ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
    list(APPEND all_tests ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER all_tests EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(unit "")
  set(it "")
  set(image "")
  foreach(f ${all_tests})
    if(f MATCHES "_it_test\\.cpp$")
      list(APPEND it ${f})
    elseif(f MATCHES "_image_test\\.cpp$")
      list(APPEND image ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  if(unit)
    add_executable(${prefix}_test ${unit} ${ARG_SOURCES})
    target_compile_options(${prefix}_test PRIVATE ${HX_WARNINGS})
    target_link_libraries(${prefix}_test PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${prefix}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT ${HX_UNIT_TIMEOUT})
  endif()
  if(image)
    add_executable(${prefix}_image_test ${image} ${ARG_SOURCES})
    target_compile_options(${prefix}_image_test PRIVATE ${HX_WARNINGS})
    target_link_libraries(${prefix}_image_test PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${prefix}_image_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT ${HX_UNIT_TIMEOUT}
                                    RESOURCE_LOCK hx_image_names)
  endif()
  # A folder whose integration tests drive processes and sockets the POSIX way sets
  # HX_POSIX_IT_TESTS: a Windows tree leaves them out (the Windows integration tests are scripts
  # that drive the Windows programs from the Linux side, e.g. scripts/win-scanner-test.sh).
  if(WIN32 AND HX_POSIX_IT_TESTS)
    set(it "")
  endif()
  if(it)
    add_executable(${prefix}_it_test ${it} ${ARG_SOURCES})
    target_compile_options(${prefix}_it_test PRIVATE ${HX_WARNINGS})
    target_link_libraries(${prefix}_it_test PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    set(it_lock "")
    if(ARG_IT_RESOURCE_LOCK)
      set(it_lock RESOURCE_LOCK ${ARG_IT_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${prefix}_it_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS integration TIMEOUT 600 ${it_lock})
  endif()
endfunction()

# hx_set_test_locks(<target> <lock>...): every test that gtest_discover_tests finds in <target>
# holds all of the ctest RESOURCE_LOCKs given (a test file read after the one listing the tests).
function(hx_set_test_locks target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake)
  file(WRITE ${file} "if(DEFINED ${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARGN}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# hx_add_subdirectories(): adds every child folder that has a CMakeLists.txt, so that a new
# package needs no edit of its parent.
function(hx_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# hx_glob_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library of every .cpp in the calling folder that is not a test, a benchmark or a main.cpp.
function(hx_glob_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|/main|_fuzz)\\.cpp$")
  hx_library(${name} SOURCES ${srcs} ${ARGN})
endfunction()
