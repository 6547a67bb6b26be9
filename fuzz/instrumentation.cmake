# Compile options of the fuzz build, for the directory that includes this:
# src/ (so the libraries the fuzz targets link carry coverage for libFuzzer)
# and fuzz/ (the targets themselves).
#
# Address and undefined-behaviour checks turn silent memory faults into
# findings; every undefined-behaviour report aborts so the fuzzer stops on it.
add_compile_options(-fsanitize=fuzzer-no-link -fsanitize=address,undefined -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
# clang 14 cannot read libstdc++ 12's <expected>; compat/ stands in for it.
include_directories(SYSTEM BEFORE ${PROJECT_SOURCE_DIR}/fuzz/compat)
