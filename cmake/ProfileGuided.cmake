# The profile-guided release build (VORLAN_PGO, GCC only): the program is
# first built instrumented in a build of its own under <build>/pgo, that
# build's vorlan makes a short training run (cmake/pgo_training.sh: reading
# a recording and conversations on the echo line, PC and PCjr), and this
# build then compiles every source with the profile it left and links with
# link-time optimisation. The profile is made again whenever the
# instrumented program changes; everything here waits for it.
#
# The instrumented build writes its profile under the names of its own
# object files relative to its build folder, and this build reads them
# under its objects' names relative to this one (-fprofile-prefix-path),
# so both trees must lay their objects out alike: the same sources, the same
# CMake.

if(VORLAN_PGO_GENERATE)
  # Inside the instrumented build.
  add_compile_options(-fprofile-generate=${VORLAN_PGO_GENERATE}
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-update=single)
  add_link_options(-fprofile-generate=${VORLAN_PGO_GENERATE})
  return()
endif()
if(NOT VORLAN_PGO)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "VORLAN_PGO needs GCC (the compiler is ${CMAKE_CXX_COMPILER_ID})")
endif()
if(VORLAN_SANITIZE OR VORLAN_TSAN)
  message(FATAL_ERROR "VORLAN_PGO and the sanitizers do not go together")
endif()

include(ExternalProject)
set(vorlan_pgo_dir ${CMAKE_BINARY_DIR}/pgo)
set(vorlan_pgo_profile ${vorlan_pgo_dir}/profile)
set(vorlan_pgo_program ${vorlan_pgo_dir}/build/src/app/vorlan)
ExternalProject_Add(vorlan_pgo_instrumented
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${vorlan_pgo_dir}/build
  PREFIX ${vorlan_pgo_dir}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
    -DVORLAN_WERROR=${VORLAN_WERROR}
    -DVORLAN_TESTS=OFF
    -DVORLAN_BENCH=OFF
    -DVORLAN_FUZZ=OFF
    -DVORLAN_PGO=OFF
    -DVORLAN_PGO_GENERATE=${vorlan_pgo_profile}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${vorlan_pgo_program}
  INSTALL_COMMAND "")
add_custom_command(
  OUTPUT ${vorlan_pgo_dir}/trained
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${vorlan_pgo_profile} ${vorlan_pgo_dir}/run
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/pgo_training.sh ${vorlan_pgo_program} ${vorlan_pgo_dir}/run
  COMMAND ${CMAKE_COMMAND} -E touch ${vorlan_pgo_dir}/trained
  DEPENDS vorlan_pgo_instrumented ${vorlan_pgo_program} ${CMAKE_SOURCE_DIR}/cmake/pgo_training.sh
  COMMENT "Training run of the instrumented vorlan"
  VERBATIM)
add_custom_target(vorlan_pgo_profile DEPENDS ${vorlan_pgo_dir}/trained)

# A function with no profile (tests, code the training never reached) is
# optimised as usual, for speed.
add_compile_options(-fprofile-use=${vorlan_pgo_profile} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                    -fprofile-partial-training -Wno-missing-profile)
# Link-time optimisation too, unless the build was configured without it
# (-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF: the profile's effect alone).
# Without it GCC 12 inlines within each file as the profile says and then
# warns of uninitialised values (in the filter bank's vector lanes) and of
# frees of non-heap objects (in the session's strings) where there are
# none: shown, not errors.
if(NOT DEFINED CACHE{CMAKE_INTERPROCEDURAL_OPTIMIZATION})
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
elseif(NOT CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=maybe-uninitialized -Wno-error=free-nonheap-object)
endif()
# GCC 12 sees overflows in libstdc++'s string copies once they are inlined
# across files at link time, where there are none.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_link_options(-Wno-stringop-overflow)
endif()

# Every target of this build waits for the profile (called once all are
# defined).
function(vorlan_pgo_wait_for_profile dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT t MATCHES "^vorlan_pgo_" AND NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${t} vorlan_pgo_profile)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    vorlan_pgo_wait_for_profile(${d})
  endforeach()
endfunction()
