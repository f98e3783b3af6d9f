# The resource embedder (tools/embed.cpp) and the function that runs it.
# Other fragments include this file before they call qp_embed_resources.
include_guard(GLOBAL)

add_executable(qp_embed ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)
qp_target_defaults(qp_embed)

# qp_embed_resources(<library> NAMESPACE <ns> HEADER <name.h> FILES <symbol>=<file> ...)
# Makes a static library whose generated header <name.h> declares, in <ns>,
# `const unsigned char <symbol>[]` and `constexpr int <symbol>Size` for each
# file; the files are dependencies, so a changed file re-embeds.
function(qp_embed_resources library)
  cmake_parse_arguments(QE "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${library}_generated)
  get_filename_component(stem ${QE_HEADER} NAME_WE)
  set(header ${dir}/${QE_HEADER})
  set(source ${dir}/${stem}.cpp)
  set(files)
  foreach(pair IN LISTS QE_FILES)
    string(FIND "${pair}" "=" eq)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 file)
    list(APPEND files ${file})
  endforeach()
  add_custom_command(OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND qp_embed ${header} ${source} ${QE_NAMESPACE} ${QE_FILES}
    DEPENDS qp_embed ${files}
    COMMENT "Embedding ${QE_HEADER}"
    VERBATIM)
  add_library(${library} STATIC ${source} ${header})
  target_include_directories(${library} PUBLIC ${dir})
  qp_target_defaults(${library})
endfunction()
