#include "scanner/networker/cmd/app.h"

int main(int argc, char** argv) { return hx::scanner::networker::cmd::Main(argc, argv); }
