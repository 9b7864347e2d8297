/*
 * Passes the arguments, without the program name, to Main and returns its status.
 */
#include "server/cmd/qhd/serve.h"

int main(int argc, char** argv) {
  return qhd::cmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
