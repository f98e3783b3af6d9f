# The offline VST3 host used by the plug-in's black-box tests for the input
# layouts the LV2 ports do not offer. It never links the plug-in's shared
# code. JUCE comes from the tree's JUCE library (qp_juce); only
# juce_audio_processors is compiled again, with VST3 hosting on and
# otherwise qp_juce's settings: the linker takes that object before it looks
# into the archive, so qp_juce's copy (no hosting) is never linked. qp_juce is
# made by the plug-in's folder, after this one, so the target is made once
# the whole tree has been read.
if(QP_PLUGIN AND NOT QP_SANITIZE)
  function(_qp_add_vst3render)
    if(NOT TARGET qp_juce)
      return()
    endif()
    add_executable(vst3render ${CMAKE_SOURCE_DIR}/tools/vst3render.cpp
      ${JUCE_MODULES_DIR}/juce_audio_processors/juce_audio_processors.cpp)
    target_compile_definitions(vst3render PRIVATE JUCE_PLUGINHOST_VST3=1 JUCE_PLUGINHOST_LV2=0)
    # The host's side of a render: at -O1 that copy of JUCE costs 52 s of
    # CPU to compile where -O3 took 85 s; the plug-in it loads is built as
    # users get it.
    set_source_files_properties(${JUCE_MODULES_DIR}/juce_audio_processors/juce_audio_processors.cpp
      TARGET_DIRECTORY vst3render PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
    target_link_libraries(vst3render PRIVATE qp_juce qp_renderio PkgConfig::SNDFILE juce::juce_recommended_config_flags)
    set_target_properties(vst3render PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vst3render_artefacts/$<CONFIG>
      VISIBILITY_INLINES_HIDDEN TRUE
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden)
    # lv2render hands mono, 5.1 and 7.1 files to it.
    target_compile_definitions(lv2render PRIVATE QP_VST3RENDER_PATH="$<TARGET_FILE:vst3render>")
    if(TARGET plugin_tests)
      add_dependencies(plugin_tests vst3render QuintaraPro_VST3)
      target_compile_definitions(plugin_tests PRIVATE
        QP_VST3RENDER="$<TARGET_FILE:vst3render>"
        QP_VST3_BINARY_DIR="$<TARGET_FILE_DIR:QuintaraPro_VST3>")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qp_add_vst3render)
endif()
