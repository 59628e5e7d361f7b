/*
 * Program entry: hands all control to the library's run function.
 */
#include "run.hpp"

int main() { velumora_lib::run(); }
