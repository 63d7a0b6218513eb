# merivane_embed(TARGET FILE SYMBOL)
#   Compiles FILE into TARGET as the bytes of
#   `std::string_view merivane::embedded::SYMBOL()`, regenerated whenever the
#   file changes. For script texts that the program writes out and runs.
function(merivane_embed target file symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
