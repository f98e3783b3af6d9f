# The Standalone on a virtual display (release tree only, like the other
# tests of the built plug-in), clicked with xdotool and seen with xwd: see
# tests/standalone_smoke.sh. Each test has a display of its own, which its X
# server picks (tools/with-xvfb.sh).
if(NOT QP_SANITIZE AND TARGET QuintaraPro_Standalone)
  find_program(QP_XVFB Xvfb)
  find_program(QP_XWININFO xwininfo)
  find_program(QP_XDOTOOL xdotool)
  find_program(QP_XWD xwd)
  if(QP_XVFB AND QP_XWININFO AND QP_XDOTOOL AND QP_XWD)
    add_test(NAME editor_standalone_smoke
      COMMAND ${CMAKE_SOURCE_DIR}/tools/with-xvfb.sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/standalone_smoke.sh
        "$<TARGET_FILE:QuintaraPro_Standalone>")
    set_tests_properties(editor_standalone_smoke PROPERTIES LABELS plugin TIMEOUT 120)
    # The Standalone on a private JACK server, every output of its layout a
    # port named after its channel: on a server with as many playback ports
    # as outputs (14), and on a stereo one (2).
    find_program(QP_JACKD jackd)
    find_program(QP_JACK_LSP jack_lsp)
    find_program(QP_JACK_METRO jack_metro)
    find_program(QP_JACK_REC jack_rec)
    find_package(Python3 COMPONENTS Interpreter)
    if(QP_JACKD AND QP_JACK_LSP AND QP_JACK_METRO AND QP_JACK_REC AND Python3_Interpreter_FOUND)
      foreach(_qp_jack IN ITEMS "jack;14" "jack_stereo;2")
        list(GET _qp_jack 0 _qp_name)
        list(GET _qp_jack 1 _qp_playback)
        add_test(NAME editor_standalone_${_qp_name}
          COMMAND ${CMAKE_SOURCE_DIR}/tools/with-xvfb.sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/standalone_jack.sh
            "$<TARGET_FILE:QuintaraPro_Standalone>" ${_qp_playback})
        set_tests_properties(editor_standalone_${_qp_name} PROPERTIES LABELS plugin TIMEOUT 300)
      endforeach()
    endif()
  endif()
endif()
