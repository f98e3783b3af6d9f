# The convolution unit reads the embedded room containers (tools/rooms.cmake).
target_link_libraries(qp_units PUBLIC qp_res_rooms)
