#include <string>
#include <vector>

#include "cli/root.hpp"

int main(int argc, char** argv) { return pelk::cli::Main(std::vector<std::string>(argv + 1, argv + argc)); }
