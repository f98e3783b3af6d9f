# JUCE from another tree: a tree given QP_JUCE_LIBRARY links that libqp_juce.a
# instead of compiling JUCE's modules again. tools/test.sh builds the release
# tree first and hands its library to the address sanitizer tree: JUCE is not
# our code, ASan and UBSan work beside uninstrumented libraries, and JUCE
# compiled again with instrumentation cost that tree most of its build and
# its editor and widget tests most of their time.
#
# The library and every file that includes JUCE's headers must agree on what
# shapes JUCE's classes: JUCE_DEBUG (on Linux it follows _DEBUG), which adds
# members to Component, AudioProcessor and others; JUCE_CHECK_MEMORY_LEAKS,
# which adds one to most classes; JUCE_LOG_ASSERTIONS; the plug-in's JUCE
# options. So the tree that builds qp_juce writes the definitions it compiles
# it with beside the library (qp_juce_describe), and a tree that links it
# compiles against exactly those (qp_juce_use_prebuilt), but NDEBUG: our own
# assert()s stay on, and JUCE does not read NDEBUG on Linux. A library of
# another JUCE, or one built with other plug-in options, fails the configure.
# A unit that still saw JUCE_DEBUG would fail to link (JUCE's own
# this_will_fail_to_link_if_some_of_your_compile_units_are_built_in_debug_mode).
set(QP_JUCE_LIBRARY "" CACHE FILEPATH
  "A libqp_juce.a built by another tree of this checkout, linked instead of compiling JUCE (empty: compile it)")

# The modules qp_juce is made of (plugin/CMakeLists.txt) with what they need.
set(_qp_juce_modules juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils
  juce_core juce_data_structures juce_events juce_graphics juce_gui_basics juce_gui_extra)

# Writes, beside target's library, the JUCE it was compiled against and every
# definition it was compiled with, one a line.
function(qp_juce_describe target)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_definitions.txt
    CONTENT "# JUCE ${JUCE_VERSION} ${JUCE_MODULES_DIR}\n$<JOIN:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,\n>\n")
endfunction()

# Makes target (the tree's qp_juce) a stand-in that compiles none of JUCE and
# links QP_JUCE_LIBRARY; sets QP_JUCE_PREBUILT_DEFINITIONS to what files that
# include JUCE's headers are to be compiled with. plugin_definitions are the
# plug-in's own (its target's COMPILE_DEFINITIONS), which the library must
# have been built with.
function(qp_juce_use_prebuilt target plugin_definitions)
  get_filename_component(dir "${QP_JUCE_LIBRARY}" DIRECTORY)
  get_filename_component(name "${QP_JUCE_LIBRARY}" NAME_WE)
  string(REGEX REPLACE "^lib" "" name "${name}")
  set(described ${dir}/${name}_definitions.txt)
  if(NOT EXISTS "${QP_JUCE_LIBRARY}" OR NOT EXISTS "${described}")
    message(FATAL_ERROR "QP_JUCE_LIBRARY: ${QP_JUCE_LIBRARY} or ${described} does not exist. Build qp_juce "
      "in the tree it comes from first, or leave QP_JUCE_LIBRARY empty to compile JUCE here.")
  endif()
  file(STRINGS "${described}" definitions)
  list(POP_FRONT definitions juce)
  if(NOT juce STREQUAL "# JUCE ${JUCE_VERSION} ${JUCE_MODULES_DIR}")
    message(FATAL_ERROR "QP_JUCE_LIBRARY: ${QP_JUCE_LIBRARY} was built from '${juce}', "
      "this tree has JUCE ${JUCE_VERSION} in ${JUCE_MODULES_DIR}")
  endif()
  set(differ)
  foreach(d IN LISTS plugin_definitions)
    if(NOT d MATCHES "\\$<" AND NOT d IN_LIST definitions)
      list(APPEND differ "${d}")
    endif()
  endforeach()
  if(differ)
    list(JOIN differ " " differ)
    message(FATAL_ERROR "QP_JUCE_LIBRARY: ${QP_JUCE_LIBRARY} was built without ${differ}, which this tree's "
      "plug-in compiles with; its classes would not be the ones this tree's files see.")
  endif()
  list(REMOVE_ITEM definitions NDEBUG NDEBUG=1)
  set(QP_JUCE_PREBUILT_DEFINITIONS ${definitions} PARENT_SCOPE)

  # The modules' sources reach target through its links; none is compiled.
  set(srcs)
  foreach(m IN LISTS _qp_juce_modules)
    file(GLOB own ${JUCE_MODULES_DIR}/${m}/*.cpp ${JUCE_MODULES_DIR}/${m}/*.c)
    list(APPEND srcs ${own})
  endforeach()
  set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_prebuilt.cpp)
  file(WRITE ${stub} "// JUCE is linked from ${QP_JUCE_LIBRARY}\n")
  target_sources(${target} PRIVATE ${stub})
  # Linked right after the stand-in, ahead of the system libraries the
  # modules name.
  target_link_libraries(${target} INTERFACE "${QP_JUCE_LIBRARY}")
  message(STATUS "JUCE: ${QP_JUCE_LIBRARY} (not compiled in this tree)")
endfunction()
