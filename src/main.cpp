#include "cli.hpp"

int main(int argc, char** argv) { return tessaro::cli_main(argc, argv); }
