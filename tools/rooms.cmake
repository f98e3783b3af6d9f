# The four room impulse-response containers: generated at build time by
# zir_rooms (deterministic, enciphered under the build's QP_ZIR_KEY through the
# convolution library) and embedded as BinaryData::QPSmall_zir, QPMedium_zir,
# QPLarge_zir and QPOpen_zir (with their ...Size constants) in the library
# qp_res_rooms, header BinaryData_rooms.h.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

add_executable(zir_rooms ${CMAKE_CURRENT_LIST_DIR}/zir_rooms.cpp)
target_link_libraries(zir_rooms PRIVATE convolution)
qp_target_defaults(zir_rooms)

set(_qp_rooms_dir ${CMAKE_CURRENT_BINARY_DIR}/rooms)
set(_qp_rooms QPSmall QPMedium QPLarge QPOpen)
set(_qp_room_files)
set(_qp_room_pairs)
foreach(_room IN LISTS _qp_rooms)
  list(APPEND _qp_room_files ${_qp_rooms_dir}/${_room}.zir)
  list(APPEND _qp_room_pairs ${_room}_zir=${_qp_rooms_dir}/${_room}.zir)
endforeach()
add_custom_command(OUTPUT ${_qp_room_files}
  COMMAND zir_rooms ${_qp_rooms_dir}
  DEPENDS zir_rooms
  COMMENT "Generating the room impulse-response containers"
  VERBATIM)
qp_embed_resources(qp_res_rooms NAMESPACE BinaryData HEADER BinaryData_rooms.h FILES ${_qp_room_pairs})

# The convolution tests load the embedded rooms.
if(TARGET convolution_tests)
  target_link_libraries(convolution_tests PRIVATE qp_res_rooms)
endif()
