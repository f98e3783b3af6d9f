# The offline VST3 host used by the plug-in's black-box tests for the input
# layouts the LV2 ports do not offer. It compiles JUCE's hosting modules on
# its own (JUCE_PLUGINHOST_VST3) and never links the plug-in's shared code.
# JUCE is found by the plug-in's folder, after this one, so the target is made
# once the whole tree has been read.
if(QP_PLUGIN AND NOT QP_SANITIZE)
  function(_qp_add_vst3render)
    if(NOT COMMAND juce_add_console_app)
      return()
    endif()
    juce_add_console_app(vst3render PRODUCT_NAME vst3render)
    target_sources(vst3render PRIVATE ${CMAKE_SOURCE_DIR}/tools/vst3render.cpp)
    target_compile_definitions(vst3render PRIVATE
      JUCE_PLUGINHOST_VST3=1
      JUCE_PLUGINHOST_LV2=0
      JUCE_WEB_BROWSER=0
      JUCE_USE_CURL=0
      JUCE_DISPLAY_SPLASH_SCREEN=0
      JUCE_REPORT_APP_USAGE=0)
    target_link_libraries(vst3render PRIVATE
      juce::juce_audio_processors
      PkgConfig::SNDFILE
      juce::juce_recommended_config_flags)
    target_compile_options(vst3render PRIVATE -Wno-deprecated-declarations)
    if(TARGET plugin_tests)
      add_dependencies(plugin_tests vst3render QuintaraPro_VST3)
      target_compile_definitions(plugin_tests PRIVATE
        QP_VST3RENDER="$<TARGET_FILE:vst3render>"
        QP_VST3_BINARY_DIR="$<TARGET_FILE_DIR:QuintaraPro_VST3>")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qp_add_vst3render)
endif()
