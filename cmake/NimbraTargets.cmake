# nimbra_library(<name> DIRS <folders...> [EXCLUDE <files...>] [DEPS <targets...>])
# Builds a static library from every .cpp in the folders. A layer whose folders hold
# no sources yet becomes an interface library, so the layers above still link.
function(nimbra_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(skip IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${skip})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                             ${RAPIDJSON_INCLUDE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
endfunction()

# nimbra_test(<folder> LIBS <targets...> [LABELS <labels...>]): one test program
# per tests/<folder>, every gtest case registered with ctest.
function(nimbra_test folder)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(TOLOWER "test_${folder}" target)
  add_executable(${target} ${sources})
  add_dependencies(${target} nimbra)
  if(TARGET nimbra_restart_beside_tests)
    add_dependencies(${target} nimbra_restart_beside_tests)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} nimbra_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Labels: every case gets the folder's LABELS. Besides, suites named
  # BlackBox* run the real nimbra binary or other processes (label "blackbox")
  # and suites named X86Only* run on the build machine only (label "x86only");
  # the sanitizer pass leaves out the first, the ARM run under emulation both.
  # The tests' environment (NIMBRA_BINARY, NIMBRA_SOURCE_DIR) is set by
  # tests/CMakeLists.txt.
  foreach(kind IN ITEMS plain BlackBox X86Only)
    set(labels ${ARG_LABELS})
    if(kind STREQUAL "plain")
      set(filter "-BlackBox*:X86Only*")
    else()
      set(filter "${kind}*")
      string(TOLOWER "${kind}" label)
      list(APPEND labels ${label})
    endif()
    set(properties)
    if(labels)
      # gtest_discover_tests flattens lists: keep the separators escaped.
      string(REPLACE ";" "\\;" labels "${labels}")
      set(properties PROPERTIES LABELS "${labels}")
    endif()
    # NO_PRETTY_VALUES: a parameterised case is named by its name generator
    # alone, not followed by its parameter printed as memory bytes.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}" TEST_LIST ${target}_${kind}
                         NO_PRETTY_VALUES ${properties})
  endforeach()
endfunction()
