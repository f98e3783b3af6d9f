# The editor tests look into the archives of the processor (which holds the
# editor) and of the widget kit for calls of JUCE's synchronous modal
# functions (menus, alerts, dialogs, modal loops): the plug-in's windows use
# only the asynchronous ones.
if(TARGET editor_tests AND TARGET qp_processor AND TARGET qp_widgets)
  find_program(QP_NM nm)
  target_compile_definitions(editor_tests PRIVATE
    QP_NM_PATH="${QP_NM}"
    QP_EDITOR_ARCHIVE="$<TARGET_FILE:qp_processor>"
    QP_WIDGETS_ARCHIVE="$<TARGET_FILE:qp_widgets>")
endif()
