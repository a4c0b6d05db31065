# embed_file(<target> <file> <symbol>): compiles the file's bytes into <target> as
# `extern const std::string_view <symbol>` (namespace account_web::embedded), exactly as they are on disk.
function(embed_file target file symbol)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  file(WRITE ${out}.tmp
    "#include <string_view>\nnamespace account_web::embedded {\n"
    "static constexpr char ${symbol}_bytes[] = {${bytes} '\\0'};\n"
    "extern const std::string_view ${symbol}{${symbol}_bytes, ${size}};\n}\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${out})
endfunction()
