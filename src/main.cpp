#include "lib/setup.hpp"

int main() { velumora_lib::run(); }
