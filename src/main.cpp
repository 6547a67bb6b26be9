/*
 * Hands the command line to the front end and returns its result.
 */
#include "cli/front_end.h"

int main(int argc, char** argv) { return yorlix::cli::Run(argc, argv); }
