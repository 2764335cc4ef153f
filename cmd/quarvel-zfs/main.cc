/*
 * Runs the agent and ends the process with RunMain's status.
 */
#include "cmd/quarvel-zfs/entry.h"

int main(int argc, char** argv) { zfsagent::ExitProcess(zfsagent::RunMain(argc, argv)); }
