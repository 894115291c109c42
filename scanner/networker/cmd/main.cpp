#include "pkg/pool/pool.h"
#include "scanner/networker/cmd/app.h"

int main(int argc, char** argv) {
  hx::LimitAllocatorArenas();
  return hx::scanner::networker::cmd::Main(argc, argv);
}
