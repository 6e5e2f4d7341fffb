/*
 * Forwards the process arguments to kelvanor_core::main and returns its exit status.
 */
#include "main/app.hpp"

int main(int argc, char** argv) { return kelvanor_core::main(argc, argv); }
