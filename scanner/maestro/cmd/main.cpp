#include "scanner/maestro/cmd/app.h"

int main(int argc, char** argv) { return hx::scanner::maestro::cmd::Main(argc, argv); }
