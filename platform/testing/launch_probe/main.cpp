// The stand-in program of the launch tests, built for each platform: writes each argument on a
// line of its own to standard error, copies standard input to standard output when its first
// argument is "--copy-input", and exits 3.
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as they are: no line ends turned into CR LF.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "%s\n", argv[i]);
  std::fflush(stderr);
  if (argc > 1 && std::strcmp(argv[1], "--copy-input") == 0) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    std::fflush(stdout);
  }
  return 3;
}
