# tarvo_module(<name> DEPS <targets...> [EXCLUDE <files...>] [ALONE <files...>]): a library from the
# .cpp files of the current source folder and of its subfolders (those without a CMakeLists.txt of
# their own, which are modules of their own), reachable as tarvo::<name>, with src/ as its include
# root. Static unless TARVO_SHARED_MODULES is on: the test build links hundreds of executables, and
# shared modules keep each of them to its own test code instead of a copy of the whole panel.
# With TARVO_UNITY (the default) its files are compiled up to TARVO_UNITY_BATCH at a time as one
# unit, which parses the library headers and instantiates their templates once per batch instead
# of once per file (tarvo_unity_groups: no helper of one file of a unit is named as another's
# name); the ALONE files are compiled on their own (they need a macro set before a library
# header, or a class of theirs holds a type of their unnamed namespace).
function(tarvo_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE;ALONE" ${ARGN})
  tarvo_own_files(sources ${CMAKE_CURRENT_SOURCE_DIR} "*.cpp")
  foreach(skip ${M_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
  endforeach()
  if(TARVO_SHARED_MODULES)
    add_library(tarvo_${name} SHARED ${sources})
  else()
    add_library(tarvo_${name} STATIC ${sources})
  endif()
  add_library(tarvo::${name} ALIAS tarvo_${name})
  set(alone_files)
  foreach(alone ${M_ALONE})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${alone})
      message(FATAL_ERROR "tarvo_module(${name}): no file ${alone} to compile alone")
    endif()
    list(APPEND alone_files ${CMAKE_CURRENT_SOURCE_DIR}/${alone})
  endforeach()
  if(TARVO_UNITY)
    if(alone_files)
      list(REMOVE_ITEM sources ${alone_files})
    endif()
    tarvo_unity_groups(tarvo_${name} ${TARVO_UNITY_BATCH} ${sources})
  endif()
  target_include_directories(tarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarvo_${name} PUBLIC ${M_DEPS})
endfunction()

# tarvo_top_names(<var> <text>): the names that begin a line of <text>, the functions, variables
# and types defined or declared at the top level of a namespace (clang-format puts them there).
function(tarvo_top_names var text)
  string(REGEX MATCHALL "\n(\\[\\[[a-z_]+\\]\\] )?[A-Za-z_][^\n;{}()=]*[ *&]~?[A-Za-z_][A-Za-z0-9_]*\\("
               heads "${text}")
  string(REGEX MATCHALL "\n(constexpr|const|static|inline) [^\n;=({]*" more "${text}")
  string(REGEX MATCHALL "\n(struct|class|union|enum|enum class) [A-Za-z_][A-Za-z0-9_]*" types
               "${text}")
  # Variables of other types: "std::atomic<int> count{0};", "Registry registry;".
  string(REGEX MATCHALL "\n[A-Za-z_][^\n;=(){}]*[ *&][A-Za-z_][A-Za-z0-9_]*[{;]" variables
         "${text}")
  foreach(variable ${variables})
    if(NOT variable MATCHES "^\n(using|namespace|return|typedef|friend|template) ")
      string(REGEX REPLACE "[{;]$" "(" variable "${variable}")
      list(APPEND heads "${variable}")
    endif()
  endforeach()
  set(names)
  foreach(head ${heads} ${more} ${types})
    string(REGEX REPLACE "\\($" "" head "${head}")
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*[ ]*$" last "${head}")
    string(STRIP "${last}" last)
    if(last AND NOT last MATCHES "^(operator|final|override|public|private|protected)$")
      list(APPEND names ${last})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# tarvo_unity_groups(<target> <batch> <sources...>): compiles the sources of <target> as units of up
# to <batch> files each, in their order, a file going to the first unit that has room and where
# no helper of one file (what it defines in an unnamed namespace, or static) shares its name with
# a name of another: a helper, a function of its namespace, or what a header it includes declares.
# A unit's files see each other's helpers and headers, so such a pair would stop the build or,
# with different parameters, become one overload set in which a call may bind to the wrong one.
function(tarvo_unity_groups target batch)
  set(units 0)
  foreach(src ${ARGN})
    file(READ ${src} text)
    # The helpers: the unnamed namespaces' text, and what is static at the top.
    set(inner "")
    set(rest "${text}")
    while(TRUE)
      string(FIND "${rest}" "\nnamespace {\n" open)
      if(open EQUAL -1)
        break()
      endif()
      string(SUBSTRING "${rest}" ${open} -1 rest)
      string(FIND "${rest}" "\n}  // namespace\n" close)
      if(close EQUAL -1)
        set(close 0)
      endif()
      string(SUBSTRING "${rest}" 0 ${close} block)
      string(APPEND inner "${block}")
      string(SUBSTRING "${rest}" ${close} -1 rest)
      if(close EQUAL 0)
        break()
      endif()
    endwhile()
    string(REGEX MATCHALL "\nstatic [^\n;=({]*" statics "${text}")
    tarvo_top_names(helpers "${inner}\n${statics}")
    # Everything the file names at the top, and what its own headers declare.
    tarvo_top_names(seen "${text}")
    string(REGEX MATCHALL "\n#include \"[^\"]+\"" includes "${text}")
    foreach(include ${includes})
      string(REGEX REPLACE "^\n#include \"(.*)\"$" "\\1" header "${include}")
      string(MAKE_C_IDENTIFIER "${header}" key)
      get_property(known GLOBAL PROPERTY tarvo_header_${key} SET)
      if(NOT known)
        set(declared)
        if(EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
          file(READ ${PROJECT_SOURCE_DIR}/src/${header} header_text)
          tarvo_top_names(declared "${header_text}")
        endif()
        set_property(GLOBAL PROPERTY tarvo_header_${key} "${declared}")
      endif()
      get_property(declared GLOBAL PROPERTY tarvo_header_${key})
      list(APPEND seen ${declared})
    endforeach()
    # The marks of a unit that this file may not meet: a name it sees among the unit's
    # helpers, or one of its helpers among what the unit sees.
    set(probes)
    foreach(n ${helpers})
      list(APPEND probes seen_${n})
    endforeach()
    foreach(n ${seen})
      list(APPEND probes helper_${n})
    endforeach()
    set(placed "")
    if(units GREATER 0)
      foreach(unit RANGE 1 ${units})
        if(size_${unit} LESS ${batch})
          set(placed ${unit})
          foreach(probe ${probes})
            if(DEFINED unit_${unit}_${probe})
              set(placed "")
              break()
            endif()
          endforeach()
          if(placed)
            break()
          endif()
        endif()
      endforeach()
    endif()
    if(NOT placed)
      math(EXPR units "${units} + 1")
      set(placed ${units})
      set(size_${placed} 0)
    endif()
    math(EXPR size_${placed} "${size_${placed}} + 1")
    foreach(n ${helpers})
      set(unit_${placed}_helper_${n} 1)
    endforeach()
    foreach(n ${seen})
      set(unit_${placed}_seen_${n} 1)
    endforeach()
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP
                                                                            ${target}_${placed})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# tarvo_own_files(<var> <folder> <pattern>): the files matching <pattern> in <folder> and in its
# subfolders, leaving out every subfolder that has a CMakeLists.txt of its own (with all below it).
function(tarvo_own_files var folder pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/${pattern})
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${folder}/*/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(own ${list} DIRECTORY)
    list(FILTER found EXCLUDE REGEX "^${own}/")
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# tarvo_tests(<folder> DEPS <targets...> [ONE_AT_A_TIME <files...>] [ALONE <files...>]
#             [DEFINITIONS <definitions...>] [DEPENDS <targets...>]): the test files of
# tests/<folder> and of its subfolders without a CMakeLists.txt of their own, labelled by their
# ending: *_test.cpp unit, *_it.cpp integration (real binary or real servers on loopback),
# *_pg.cpp pg (needs the PostgreSQL cluster that scripts/test starts), *_rc.cpp real_clients (the
# real VPN daemons and clients in network and mount namespaces of the test's own), *_fuzz.cpp fuzz
# (see tarvo_fuzz_target). Files are named by their paths below <folder>, "_" for "/", without .cpp.
# DEFINITIONS and DEPENDS are given to every test program of the folder (the programs of this
# build that its tests start, the npm clients they drive).
#
# The files of one kind in one folder become test programs of up to TARVO_TEST_BATCH files each,
# <folder>_<subfolders>_<kind>_<n>, every one compiled as a single unit: a test file costs about
# twenty seconds to compile, nearly all of it the same library templates instantiated and
# generated again, which a batch does once, and each program costs a link. A name that two files
# of a batch both define is then a compile error, never two definitions that the linker merges: a
# file whose helpers share names with a neighbour's keeps them in a namespace named for the file.
# A file becomes a program of its own, <folder>_<file>, when it is the only one of its kind in its
# folder, when it is listed in ALONE or ONE_AT_A_TIME, or when the folder's CMakeLists.txt names
# that program (it links it with further modules). The cases of the ONE_AT_A_TIME files of a
# folder never run at the same time as each other (they share a fixed resource, such as a
# database of a fixed name or the leftovers that one of them clears).
function(tarvo_tests folder)
  cmake_parse_arguments(T "" "" "DEPS;ONE_AT_A_TIME;ALONE;DEFINITIONS;DEPENDS" ${ARGN})
  set(tarvo_made)
  file(READ ${CMAKE_CURRENT_LIST_FILE} own_listing)
  foreach(kind test it pg rc)
    tarvo_own_files(sources ${CMAKE_CURRENT_SOURCE_DIR} "*_${kind}.cpp")
    list(SORT sources)
    set(dirs)
    foreach(src ${sources})
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
      string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
      string(REPLACE "/" "_" rel ${rel})
      set(exe ${folder}_${rel})
      string(REGEX MATCH "(^|[^a-z0-9_])${exe}([^a-z0-9_]|$)" named "${own_listing}")
      if(rel IN_LIST T_ONE_AT_A_TIME OR rel IN_LIST T_ALONE OR named
         OR TARVO_TEST_BATCH LESS_EQUAL 1)
        set(lock)
        if(rel IN_LIST T_ONE_AT_A_TIME)
          set(lock RESOURCE_LOCK ${folder}_one_at_a_time)
        endif()
        tarvo_test_program(${exe} ${kind} "${lock}" "${T_DEPS}" ${src})
        continue()
      endif()
      get_filename_component(dir ${src} DIRECTORY)
      file(RELATIVE_PATH dir_rel ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
      string(REPLACE "/" "_" key "${folder}/${dir_rel}")
      string(REGEX REPLACE "_$" "" key ${key})
      if(NOT key IN_LIST dirs)
        list(APPEND dirs ${key})
        set(files_${key})
        set(alone_${key} ${exe})
      endif()
      list(APPEND files_${key} ${src})
    endforeach()
    foreach(key ${dirs})
      list(LENGTH files_${key} count)
      if(count EQUAL 1)
        tarvo_test_program(${alone_${key}} ${kind} "" "${T_DEPS}" ${files_${key}})
        continue()
      endif()
      set(n 0)
      while(count GREATER 0)
        math(EXPR n "${n} + 1")
        set(batch)
        foreach(i RANGE 1 ${TARVO_TEST_BATCH})
          if(count EQUAL 0)
            break()
          endif()
          list(POP_FRONT files_${key} src)
          list(APPEND batch ${src})
          math(EXPR count "${count} - 1")
        endforeach()
        tarvo_test_program(${key}_${kind}_${n} ${kind} "" "${T_DEPS}" ${batch})
      endwhile()
    endforeach()
  endforeach()
  tarvo_own_files(sources ${CMAKE_CURRENT_SOURCE_DIR} "*_fuzz.cpp")
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(REPLACE "/" "_" rel ${rel})
    tarvo_fuzz_target(${folder}_${rel} ${src} ${T_DEPS})
  endforeach()
  foreach(exe ${tarvo_made})
    if(T_DEFINITIONS)
      target_compile_definitions(${exe} PRIVATE ${T_DEFINITIONS})
    endif()
    if(T_DEPENDS)
      add_dependencies(${exe} ${T_DEPENDS})
    endif()
  endforeach()
endfunction()

# tarvo_test_program(<exe> <kind> <extra test properties> <deps> <sources...>): one test program
# of tarvo_tests, its sources compiled as one unit, its cases ctest tests in
# groups (tarvo_test_groups).
function(tarvo_test_program exe kind extra deps)
  if(kind STREQUAL "test")
    set(label unit)
  elseif(kind STREQUAL "it")
    set(label integration)
  elseif(kind STREQUAL "rc")
    set(label real_clients)
  else()
    set(label pg)
  endif()
  add_executable(${exe} ${ARGN})
  # The clang build of TARVO_FUZZ is for the fuzz targets: it builds the other test programs only
  # when they are named (the g++ build is the one that builds and runs them).
  if(TARVO_FUZZ)
    set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  set(tarvo_made ${tarvo_made} ${exe} PARENT_SCOPE)
  list(LENGTH ARGN count)
  if(count GREATER 1)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${exe} PRIVATE tarvo::test_support ${deps} tarvo::test_main)
  # A real-client case takes about a minute and an integration case seconds, far more than a
  # process's start: each is a test of its own, the real-client ones first. The cases of the
  # other kinds run in groups, the larger groups first, so that the short ones fill the slots
  # left around them instead of leaving them idle at the end.
  set(props LABELS ${label} ${extra})
  if(kind STREQUAL "rc")
    set(group 1)
    list(APPEND props COST 60)
  elseif(kind STREQUAL "it")
    set(group 1)
    list(APPEND props COST 5)
  else()
    set(group ${TARVO_TEST_GROUP})
  endif()
  tarvo_test_groups(${exe} ${group} ${props})
endfunction()

# tarvo_test_groups(<exe> <group> <test properties...>): the cases of the test program <exe> as
# ctest tests of up to <group> cases of one suite each (cmake/tarvo_test_groups.cmake), listed
# when it is linked (in parallel with the rest of the build), not one program after the other
# when ctest starts.
function(tarvo_test_groups exe group)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_groups.cmake)
  string(REPLACE ";" "|" props "${ARGN}")
  add_custom_command(
    TARGET ${exe}
    POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${exe}>
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D CTEST_FILE=${ctest_file}
            -D GROUP=${group} -D PROPERTIES=${props} -P
            ${PROJECT_SOURCE_DIR}/cmake/tarvo_test_groups.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_groups_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${ctest_file}]==])\n  include([==[${ctest_file}]==])\n"
       "else()\n  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tarvo_fuzz_target(<exe> <source> <deps...>): a fuzz target, a file that defines the
# libFuzzer entry point LLVMFuzzerTestOneInput and nothing else of its own, with its seed corpus
# in the folder corpus/<name> beside it (<name>: the file's name without "_fuzz.cpp"). It is the
# test <exe>, labelled fuzz: linked with the driver of tests/support/fuzz, it replays the corpus
# and a bounded number of seeded mutations of it; with TARVO_FUZZ (clang) it is linked with
# libFuzzer instead, and the test replays the corpus alone (the longer runs are started by hand).
function(tarvo_fuzz_target exe src)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  set(corpus ${dir}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "The fuzz target ${src} has no corpus folder ${corpus}")
  endif()
  add_executable(${exe} ${src})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${ARGN})
  if(TARVO_FUZZ)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${exe} COMMAND ${exe} -runs=0 ${corpus})
  else()
    target_link_libraries(${exe} PRIVATE tarvo::fuzz_driver)
    add_test(NAME ${exe} COMMAND ${exe} ${corpus})
  endif()
  set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT 300 WORKING_DIRECTORY
                                         ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tarvo_npm_ci(<target> <source folder> <install folder> [ALL]): installs the npm package set of
# <source folder> (package.json and its pinned package-lock.json) into <install folder> with
# `npm ci`, running no install scripts; the custom target <target> stands for it (built by
# default with ALL), and its packages are in <install folder>/node_modules.
function(tarvo_npm_ci target source_dir install_dir)
  cmake_parse_arguments(N "ALL" "" "" ${ARGN})
  set(all)
  if(N_ALL)
    set(all ALL)
  endif()
  add_custom_command(
    OUTPUT ${install_dir}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${install_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source_dir}/package.json
            ${source_dir}/package-lock.json ${install_dir}
    COMMAND ${TARVO_NPM} ci --prefix ${install_dir} --no-audit --no-fund --ignore-scripts
            --loglevel=error
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${source_dir}/package.json ${source_dir}/package-lock.json
    COMMENT "Installing the npm packages of ${source_dir} with npm ci")
  add_custom_target(${target} ${all} DEPENDS ${install_dir}/node_modules/.package-lock.json)
endfunction()
