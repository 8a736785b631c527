// The least a C++ program does: print a line. bench/speed times vorlan's
// start beside it.
#include <iostream>

int main() {
  std::cout << "a line\n";
}
