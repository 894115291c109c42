#include "ntfshelper/hx_ntfs_server.h"

int main(int argc, char** argv) { return hxNtfsMain(argc, argv); }
