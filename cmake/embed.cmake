# Writes INPUT as a C++ byte array named kAPMAgentYAML into OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}"
"#include \"deploy/apm_agent_yaml.h\"\n\n"
"namespace yorlix::deploy {\nnamespace {\nconstexpr char kBytes[] = {${bytes}};\n}  // namespace\n"
"const std::string_view kAPMAgentYAML(kBytes, ${size});\n}  // namespace yorlix::deploy\n")
