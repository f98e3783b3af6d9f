# The Standalone on a virtual display (release tree only, like the other
# tests of the built plug-in), clicked with xdotool and seen with xwd: see
# tests/standalone_smoke.sh. Its display numbers start at 150, away from the
# widget window tests' (99 up), so two xvfb-run -a started together do not
# pick the same one.
if(NOT QP_SANITIZE AND TARGET QuintaraPro_Standalone)
  find_program(QP_XVFB_RUN xvfb-run)
  find_program(QP_XWININFO xwininfo)
  find_program(QP_XDOTOOL xdotool)
  find_program(QP_XWD xwd)
  if(QP_XVFB_RUN AND QP_XWININFO AND QP_XDOTOOL AND QP_XWD)
    add_test(NAME editor_standalone_smoke
      COMMAND ${QP_XVFB_RUN} -a -n 150 ${CMAKE_CURRENT_SOURCE_DIR}/tests/standalone_smoke.sh
        "$<TARGET_FILE:QuintaraPro_Standalone>")
    set_tests_properties(editor_standalone_smoke PROPERTIES LABELS plugin TIMEOUT 120)
    # The Standalone on a private JACK server, its ports named after the
    # layout. Display numbers from 170.
    find_program(QP_JACKD jackd)
    find_program(QP_JACK_LSP jack_lsp)
    if(QP_JACKD AND QP_JACK_LSP)
      add_test(NAME editor_standalone_jack
        COMMAND ${QP_XVFB_RUN} -a -n 170 ${CMAKE_CURRENT_SOURCE_DIR}/tests/standalone_jack.sh
          "$<TARGET_FILE:QuintaraPro_Standalone>")
      set_tests_properties(editor_standalone_jack PROPERTIES LABELS plugin TIMEOUT 90)
    endif()
  endif()
endif()
