/*
 * Entry point that passes argc and argv to cmd::Main and returns its exit status unchanged.
 */
#include "cmd/merivane/cmd.h"

int main(int argc, char** argv) { return merivane::cmd::Main(argc, argv); }
