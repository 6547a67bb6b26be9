# Compile options of the fuzz build, for the directory that includes this:
# src/ (so the libraries the fuzz targets link carry coverage for libFuzzer)
# and fuzz/ (the targets themselves).
#
# Address and undefined-behaviour checks turn silent memory faults into
# findings; every undefined-behaviour report aborts so the fuzzer stops on it.
add_compile_options(-fsanitize=fuzzer-no-link -fsanitize=address,undefined -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
# clang 16 implements everything libstdc++ 12's <expected> asks of the
# compiler but reports __cpp_concepts 201907, for which that header declares
# nothing; LLVM's own C++ library offers std::expected to clang 16.
add_compile_options(-stdlib=libc++)
add_link_options(-stdlib=libc++)
