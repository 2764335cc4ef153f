#include "cmd/quarvel-zfs/entry.h"

int main(int argc, char** argv) { return zfsagent::RunMain(argc, argv); }
