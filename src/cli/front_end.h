#pragma once

namespace yorlix::cli {

// Reads the command line, runs one deployment and returns the exit status:
// 0 on success and for the version, usage and help answers, 1 when the
// deployment fails, 2 for a malformed command line.
int Run(int argc, char** argv);

}  // namespace yorlix::cli
