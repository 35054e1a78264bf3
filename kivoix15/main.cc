#include "index.h"
int main() { return 0; }
