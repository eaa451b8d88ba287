cmake_minimum_required(VERSION 3.25)
# Run as a script (cmake -P) after a test program is linked: lists its cases and writes CTEST_FILE,
# which makes them ctest tests of up to GROUP cases of one suite each, in the listed order. A
# sanitizer-built program that loads the panel's modules spends about a second starting and
# ending (the loader relocating the modules' data, the leak check scanning it) before and after
# a case that takes a fraction of that, so a process runs a group of cases, not one.
#
# TEST_EXECUTABLE, WORKING_DIRECTORY, GROUP, and PROPERTIES: the further test properties, their
# items separated by "|".
execute_process(
  COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( |$)")
    set(suite ${CMAKE_MATCH_1})
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites ${suite})
    set(cases_${key})
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    list(APPEND cases_${key} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

string(REPLACE "|" ";" properties "${PROPERTIES}")
set(quoted_properties)
foreach(item IN LISTS properties)
  string(APPEND quoted_properties " [==[${item}]==]")
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${key} count)
  # The groups of one suite share its fixture's fixed resources (the addresses its fake agents
  # listen on, the files of its root), which its cases were written to use one after the other:
  # they never run at the same time. (Cases run one to a process are written to run side by side.)
  set(group_properties "${quoted_properties}")
  if(GROUP GREATER 1 AND count GREATER GROUP)
    get_filename_component(program ${TEST_EXECUTABLE} NAME)
    set(locks "${program}_${key}")
    list(FIND properties RESOURCE_LOCK at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET properties ${at} held)
      list(APPEND locks ${held})
      set(group_properties "")
      set(skip FALSE)
      foreach(item IN LISTS properties)
        if(skip)
          set(skip FALSE)
        elseif(item STREQUAL "RESOURCE_LOCK")
          set(skip TRUE)
        else()
          string(APPEND group_properties " [==[${item}]==]")
        endif()
      endforeach()
    endif()
    string(APPEND group_properties " RESOURCE_LOCK [==[${locks}]==]")
  endif()
  foreach(start RANGE 0 ${count} ${GROUP})
    if(start EQUAL count)
      break()
    endif()
    list(SUBLIST cases_${key} ${start} ${GROUP} group)
    # Named by its first case, which no other group of the build has.
    list(LENGTH group size)
    list(GET group 0 name)
    if(size GREATER 1)
      math(EXPR more "${size} - 1")
      string(APPEND name " +${more}")
    endif()
    # A group's cost is its size, unless PROPERTIES gives one: ctest starts the larger first.
    set(cost)
    if(NOT "COST" IN_LIST properties)
      set(cost " COST ${size}")
    endif()
    string(REPLACE ";" ":" filter "${group}")
    string(APPEND script
           "add_test([==[${name}]==] ${TEST_EXECUTABLE} [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY"
           " [==[${WORKING_DIRECTORY}]==] SKIP_RETURN_CODE 77${cost}${group_properties})\n")
  endforeach()
endforeach()
file(WRITE ${CTEST_FILE} "${script}")
