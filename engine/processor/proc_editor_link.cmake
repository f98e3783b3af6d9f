# The processor creates its editor (CQPEditor, in qp_editor) while the editor
# library builds on the engine: the two static libraries need each other, so
# whatever links the engine also gets the editor after it.
target_link_libraries(qp_engine INTERFACE qp_editor)
