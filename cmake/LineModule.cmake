# The lines whose libraries are many and slow to load (the sound card's:
# PortAudio, ALSA, PulseAudio; SIP's: libre, OpenSSL) are modules that
# vorlan loads only for a run on them (src/app/line_modules.cpp). Each is
# written beside vorlan in the build, and installed to VORLAN_MODULE_DIR,
# where vorlan finds it relative to its own folder.
include(GNUInstallDirs)
set(VORLAN_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/vorlan)
file(RELATIVE_PATH vorlan_module_folder ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${VORLAN_MODULE_DIR})
# A module and the program pass each other their objects as this build
# lays them out: one of another version, compiler or sanitizing is refused.
set(vorlan_module_build "${PROJECT_VERSION} ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
if(VORLAN_SANITIZE)
  string(APPEND vorlan_module_build " sanitized")
elseif(VORLAN_TSAN)
  string(APPEND vorlan_module_build " thread-sanitized")
endif()

# The definitions the program's loader and each module are built with.
function(vorlan_module_definitions target)
  target_compile_definitions(${target} PRIVATE VORLAN_MODULE_BUILD="${vorlan_module_build}"
                                               VORLAN_MODULE_FOLDER="${vorlan_module_folder}")
endfunction()

# vorlan_line_module(TARGET FILE SOURCES...): the module FILE (vorlan-sound.so).
function(vorlan_line_module target file)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/app
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # Everything it needs is in it or in the libraries it names.
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  vorlan_module_definitions(${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${VORLAN_MODULE_DIR})
endfunction()
