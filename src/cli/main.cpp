/*
 * Passes the arguments on; run's result becomes the exit status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return edgewick::run(argc, argv); }
