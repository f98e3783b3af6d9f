# The editor tests look into the editor's and the widget kit's archives for
# calls of JUCE's synchronous modal functions (menus, alerts, dialogs, modal
# loops): the plug-in's windows use only the asynchronous ones.
if(TARGET editor_tests AND TARGET qp_editor AND TARGET qp_widgets)
  find_program(QP_NM nm)
  target_compile_definitions(editor_tests PRIVATE
    QP_NM_PATH="${QP_NM}"
    QP_EDITOR_ARCHIVE="$<TARGET_FILE:qp_editor>"
    QP_WIDGETS_ARCHIVE="$<TARGET_FILE:qp_widgets>")
endif()
