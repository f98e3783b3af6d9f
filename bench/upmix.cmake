# The whole processor (stereo to Kivo 13.1, Adv Medium, Large 1) beside
# zita-convolver alone on the same room's responses (GPL, used only in this
# unshipped benchmark).
find_library(UPMIX_ZITA_LIB zita-convolver)
find_path(UPMIX_ZITA_INCLUDE zita-convolver.h)
if(TARGET qp_processor AND UPMIX_ZITA_LIB AND UPMIX_ZITA_INCLUDE)
  add_executable(upmix_bench upmix_bench.cpp)
  target_include_directories(upmix_bench PRIVATE ${UPMIX_ZITA_INCLUDE})
  target_link_libraries(upmix_bench PRIVATE qp_processor ${UPMIX_ZITA_LIB})
  qp_target_defaults(upmix_bench)
endif()
