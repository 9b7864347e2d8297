/*
 * Drops the program name and returns qh::Main's result as exit status.
 */
#include "cli/cmd/qh/main.h"

int main(int argc, char** argv) { return qh::Main(qh::Args(argv + 1, argv + argc)); }
