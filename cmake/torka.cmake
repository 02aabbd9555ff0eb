# torka_unit_test(name SOURCES... LIBS...) makes one GoogleTest executable and registers its tests.
include(GoogleTest)
# A source that doesn't exist (yet) is a fatal error with TORKA_STRICT_SOURCES (the
# build script sets it); otherwise a warning, and the test is left out, so one
# unfinished test file doesn't stop everyone else's build.
option(TORKA_STRICT_SOURCES "Fail on unit-test sources that don't exist" OFF)
function(torka_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  foreach(source ${T_SOURCES})
    # Folders that glob their tests pass absolute paths.
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE source_path)
    if(NOT EXISTS ${source_path})
      if(TORKA_STRICT_SOURCES)
        message(FATAL_ERROR "${name}: ${source} doesn't exist")
      endif()
      message(WARNING "${name}: ${source} doesn't exist yet; the test is left out")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# torka_library(name LIBS...) makes a static library of every .cpp in the calling folder
# (an interface library while the folder has none yet).
function(torka_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
