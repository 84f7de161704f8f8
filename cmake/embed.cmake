# Turns a file into a C++ source that defines `std::string_view NAME()` returning its bytes,
# regenerated whenever the file changes.
function(vemora_embed_file input output name)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${input}")
endfunction()

# Writes PAGE to OUTPUT with the marker comments "/* @inline PATH */" replaced by the named files
# of PARTS (see inline_run.cmake), regenerated whenever the page or a part changes.
function(vemora_inline_parts page parts output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${page} "-DPARTS=${parts}" -DOUTPUT=${output}
            -P ${CMAKE_SOURCE_DIR}/cmake/inline_run.cmake
    DEPENDS ${page} ${parts} ${CMAKE_SOURCE_DIR}/cmake/inline_run.cmake
    COMMENT "Inlining the page's styles and scripts into ${page}"
    VERBATIM)
endfunction()
