# The key of the room containers' IR payload. One build setting, shared by the
# container reader (this library) and everything that writes containers
# through it (tools/zir_rooms). It reaches the code through a generated header
# in the build tree, never through a compiler command line, and is never
# printed.
set(QP_ZIR_KEY "Kv3D:QuinTara/RoomIR#v01" CACHE STRING "24-character key of the room containers' IR payload")
mark_as_advanced(QP_ZIR_KEY)

string(LENGTH "${QP_ZIR_KEY}" _qp_zir_key_length)
if(NOT _qp_zir_key_length EQUAL 24)
  message(FATAL_ERROR "QP_ZIR_KEY must be exactly 24 bytes long")
endif()
string(HEX "${QP_ZIR_KEY}" _qp_zir_key_hex)
string(SUBSTRING "${_qp_zir_key_hex}" 0 24 _qp_zir_first)
string(SUBSTRING "${_qp_zir_key_hex}" 24 24 _qp_zir_second)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "char(0x\\1), " QP_ZIR_KEY_FIRST "${_qp_zir_first}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "char(0x\\1), " QP_ZIR_KEY_SECOND "${_qp_zir_second}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zir_key.h.in ${CMAKE_CURRENT_BINARY_DIR}/zir_generated/zir_key.h @ONLY)
unset(QP_ZIR_KEY_FIRST)
unset(QP_ZIR_KEY_SECOND)
unset(_qp_zir_key_hex)
unset(_qp_zir_first)
unset(_qp_zir_second)
target_include_directories(convolution PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/zir_generated)
