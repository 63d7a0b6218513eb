# Script mode: writes OUT, a C++ source that holds the bytes of IN as
# merivane::embedded::SYMBOL().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace merivane::embedded {\nnamespace {\nconst unsigned char kData[] = {\n  ${bytes}0};\n}  // namespace\nstd::string_view ${SYMBOL}() { return std::string_view(reinterpret_cast<const char*>(kData), ${size}); }\n}  // namespace merivane::embedded\n")
