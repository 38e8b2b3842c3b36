# ondrel_add_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [TIMEOUT seconds])
# One Qt Test executable per area, registered with CTest, run offscreen with a hard
# time-out and a private HOME so that no test touches the user's files.
function(ondrel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ondrel_flags Qt6::Test ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(_home "${CMAKE_CURRENT_BINARY_DIR}/home-${T_NAME}")
  file(MAKE_DIRECTORY "${_home}")
  file(CHMOD "${_home}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "HOME=${_home};XDG_RUNTIME_DIR=${_home};QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ONDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
