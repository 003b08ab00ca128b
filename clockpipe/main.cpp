// Placeholder entry: replaced by the mode choice.
#include <cstdio>

int main() {
  std::fputs("clockpipe: --device is required\n", stderr);
  return 1;
}
