// The floor for a start-up: what any C++ program built with this toolchain
// pays to load, print a line and exit.
#include <iostream>

int main() {
  std::cout << "Hello, world!\n";
  return 0;
}
