# Writes one file into a C++ source as a byte array, at build time:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ff::cli -DFUNCTION=Name -P embed_text.cmake
# The source defines `std::string_view FUNCTION()` in NAMESPACE, giving the file's bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
set(body "// Made by cmake/embed_text.cmake from ${name}; not to be edited.\n")
string(APPEND body "#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
string(APPEND body "const char kBytes[] = {${bytes}};\n\n}  // namespace\n\n")
string(APPEND body "std::string_view ${FUNCTION}() { return std::string_view(kBytes, ${size}); }\n\n")
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
