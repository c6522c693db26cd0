# Writes OUTPUT, a C++ source defining `const std::string_view NAME` in namespace NAMESPACE that
# holds the bytes of INPUT. Run at build time with cmake -P.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nnamespace {\nconstexpr char kBytes[] = {\n${bytes}};\n}  // namespace\n\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}(kBytes, sizeof kBytes);\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
