#include "pkg/pool/pool.h"
#include "scanner/networker/cmd/app.h"

#ifdef _WIN32
#include "os/win32_util.h"

// Entered with the UTF-16 command line: the share and configuration paths that maestro passes
// may hold any character.
int wmain(int argc, wchar_t** argv) {
  hx::LimitAllocatorArenas();
  hx::os::win32::Utf8Arguments args(argc, argv);
  return hx::scanner::networker::cmd::Main(args.Argc(), args.Argv());
}
#else
int main(int argc, char** argv) {
  hx::LimitAllocatorArenas();
  return hx::scanner::networker::cmd::Main(argc, argv);
}
#endif
